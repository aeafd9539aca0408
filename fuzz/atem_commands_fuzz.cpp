// Command payloads as the switcher would send them, and single commands of any
// name and length. After every command the state must still hold what a
// switcher's picture always holds:
//   - a command changes only the part of the state it names (a "PrvI" never
//     moves a program input, an unknown command changes nothing), and within
//     the mix effect blocks only the block it names;
//   - applying the same command twice is the same as applying it once;
//   - mix effect blocks are never lost, names stay within their fields,
//     SuperSources are numbered from 6000 by one byte;
//   - the queries answer what the state holds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "atem/protocol.h"
#include "atem/state.h"

using namespace cutledger::atem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The parts of the state a command may change.
enum Part : unsigned {
  partVersion = 1,
  partTopology = 2,
  partMixEffects = 4,
  partAuxiliaries = 8,
  partInputs = 16,
  partTallies = 32,
  partSuperSources = 64,
};

// Which part each command names; for mix effect commands also which fields
// of the named block.
struct Footprint {
  unsigned parts = 0;
  MixEffectState fields;  // a field set to 1 may change
};

Footprint footprintOf(std::string_view name) {
  MixEffectState f;
  if (name == "_ver") return {partVersion, f};
  if (name == "_top") return {partTopology | partMixEffects, f};
  if (name == "PrgI") {
    f.ProgramInput = 1;
    f.ProgramKnown = true;
    return {partMixEffects, f};
  }
  if (name == "PrvI") {
    f.PreviewInput = 1;
    return {partMixEffects, f};
  }
  if (name == "TrPs") {
    f.InTransition = true;
    f.TransitionFramesRemaining = 1;
    f.TransitionPosition = 1;
    return {partMixEffects, f};
  }
  if (name == "TrSS") {
    f.TransitionStyle = 1;
    f.NextTransitionStyle = 1;
    f.NextTransitionSelection = 1;
    return {partMixEffects, f};
  }
  if (name == "TMxP") {
    f.TransitionMixRate = 1;
    return {partMixEffects, f};
  }
  if (name == "AuxS") return {partAuxiliaries, f};
  if (name == "TlSr") return {partTallies, f};
  if (name == "InPr") return {partInputs, f};
  if (name == "SSBP") return {partSuperSources, f};
  return {0, f};
}

// `after` with the fields that `fields` allows to change copied from `before`.
MixEffectState keepAllowed(MixEffectState after, const MixEffectState& before,
                           const MixEffectState& fields) {
  if (fields.ProgramInput) after.ProgramInput = before.ProgramInput;
  if (fields.ProgramKnown) after.ProgramKnown = before.ProgramKnown;
  if (fields.PreviewInput) after.PreviewInput = before.PreviewInput;
  if (fields.InTransition) after.InTransition = before.InTransition;
  if (fields.TransitionFramesRemaining)
    after.TransitionFramesRemaining = before.TransitionFramesRemaining;
  if (fields.TransitionPosition) after.TransitionPosition = before.TransitionPosition;
  if (fields.TransitionStyle) after.TransitionStyle = before.TransitionStyle;
  if (fields.NextTransitionStyle) after.NextTransitionStyle = before.NextTransitionStyle;
  if (fields.NextTransitionSelection)
    after.NextTransitionSelection = before.NextTransitionSelection;
  if (fields.TransitionMixRate) after.TransitionMixRate = before.TransitionMixRate;
  return after;
}

bool same(const StateData& a, const StateData& b) {
  return a.Version == b.Version && a.Topology == b.Topology && a.MixEffects == b.MixEffects &&
         a.Auxiliaries == b.Auxiliaries && a.Inputs == b.Inputs && a.Tallies == b.Tallies &&
         a.SuperSources == b.SuperSources;
}

void checkFootprint(const StateData& before, const StateData& after, std::string_view name,
                    std::span<const uint8_t> block) {
  Footprint f = footprintOf(name);
  auto unchanged = [&](Part part, auto member) {
    if ((f.parts & part) == 0) check(before.*member == after.*member);
  };
  unchanged(partVersion, &StateData::Version);
  unchanged(partTopology, &StateData::Topology);
  unchanged(partMixEffects, &StateData::MixEffects);
  unchanged(partAuxiliaries, &StateData::Auxiliaries);
  unchanged(partInputs, &StateData::Inputs);
  unchanged(partTallies, &StateData::Tallies);
  unchanged(partSuperSources, &StateData::SuperSources);
  if ((f.parts & partMixEffects) == 0) return;
  // Blocks are never dropped; a block that was not there before is blank
  // unless it is the one the command names.
  check(after.MixEffects.size() >= before.MixEffects.size());
  bool namesBlock = name != "_top" && !block.empty();
  for (size_t i = 0; i < after.MixEffects.size(); ++i) {
    MixEffectState old = i < before.MixEffects.size() ? before.MixEffects[i] : MixEffectState{};
    if (namesBlock && i == block[0]) {
      check(keepAllowed(after.MixEffects[i], old, f.fields) == old);
    } else {
      check(after.MixEffects[i] == old);
    }
  }
}

void checkShape(const StateData& data) {
  for (const auto& [id, input] : data.Inputs) {
    check(input.ID == id);
    check(input.LongName.size() <= 20 && input.LongName.find('\0') == std::string::npos);
    check(input.ShortName.size() <= 4 && input.ShortName.find('\0') == std::string::npos);
  }
  for (const auto& [number, boxes] : data.SuperSources) {
    check(number >= superSourceBase && number < superSourceBase + 256);
  }
  check(data.MixEffects.size() <= 256);
}

// The queries, against the copy of the whole state.
void checkQueries(const State& state, const StateData& data) {
  int64_t blocks = static_cast<int64_t>(data.MixEffects.size());
  for (int64_t me : {int64_t{0}, int64_t{-1}, blocks + 1}) {
    check(!state.GetProgramInput(me) && !state.GetPreviewInput(me) && !state.IsInTransition(me));
  }
  for (int64_t me = 1; me <= blocks; ++me) {
    const MixEffectState& entry = data.MixEffects[static_cast<size_t>(me - 1)];
    // Known only once a "PrgI" has named it.
    std::optional<uint16_t> program;
    if (entry.ProgramKnown) program = entry.ProgramInput;
    check(state.GetProgramInput(me) == program);
    check(state.GetPreviewInput(me) == entry.PreviewInput);
    check(state.IsInTransition(me) == entry.InTransition);
  }
  for (const auto& [number, boxes] : data.SuperSources) {
    std::vector<uint16_t> enabled;
    for (const SuperSourceBox& box : boxes) {
      if (box.Enabled) enabled.push_back(box.Source);
    }
    check(state.GetSuperSourceSources(number) == enabled);
  }
}

void applyChecked(State& state, std::string_view name, std::span<const uint8_t> block) {
  StateData before = state.Snapshot();
  applyCommand(state, name, block);
  StateData after = state.Snapshot();
  checkFootprint(before, after, name, block);
  StateData twice = after;
  applyCommandData(twice, name, block);
  check(same(twice, after));
  checkShape(after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  State state;
  parseCommands(input, [&](std::string_view name, std::span<const uint8_t> block) {
    check(name.size() == 4 && block.data() >= data && block.data() + block.size() <= data + size);
    applyChecked(state, name, block);
  });
  // The first four bytes as a name and the rest as its data, to reach every
  // handler with every length.
  if (size >= 4) {
    std::string_view name(reinterpret_cast<const char*>(data), 4);
    applyChecked(state, name, input.subspan(4));
  }
  checkQueries(state, state.Snapshot());
  return 0;
}
