// The command blocks the switcher sends, folded into the state record. Each
// handler checks the length first, so a command applies completely or not at
// all; bytes not named here are not read.

#include <algorithm>

#include "atem/protocol.h"
#include "atem/state.h"

namespace cutledger::atem {
namespace {

using Data = std::span<const uint8_t>;

bool versionAtLeast(const StateData& state, ProtocolVersion version) {
  // Without a `_ver` the newest layouts apply.
  return !state.Version || *state.Version >= version;
}

MixEffectState& mixEffectAt(StateData& state, uint8_t index) {
  if (state.MixEffects.size() <= index) state.MixEffects.resize(size_t{index} + 1);
  return state.MixEffects[index];
}

void cmdVersion(StateData& state, Data d) {
  if (d.size() < 4) return;
  state.Version = ProtocolVersion{readU16(d, 0), readU16(d, 2)};
}

void cmdTopology(StateData& state, Data d) {
  // A multiviewer count moved the SuperSource count one byte on.
  size_t superSourceAt = versionAtLeast(state, topologyWithMultiviewers) ? 11 : 10;
  if (d.size() < superSourceAt + 1) return;
  state.Topology = TopologyState{.MixEffects = d[0],
                                 .Sources = d[1],
                                 .Auxiliaries = d[3],
                                 .DownstreamKeys = d[2],
                                 .UpstreamKeys = 0,
                                 .SuperSources = d[superSourceAt]};
  if (state.MixEffects.size() < d[0]) state.MixEffects.resize(d[0]);
}

void cmdProgramInput(StateData& state, Data d) {
  if (d.size() < 4) return;
  MixEffectState& me = mixEffectAt(state, d[0]);
  me.ProgramInput = readU16(d, 2);
  me.ProgramKnown = true;
}

void cmdPreviewInput(StateData& state, Data d) {
  if (d.size() < 4) return;
  mixEffectAt(state, d[0]).PreviewInput = readU16(d, 2);
}

void cmdTransitionPosition(StateData& state, Data d) {
  if (d.size() < 6) return;
  MixEffectState& me = mixEffectAt(state, d[0]);
  me.InTransition = d[1] != 0;
  me.TransitionFramesRemaining = d[2];
  me.TransitionPosition = readU16(d, 4);
}

void cmdTransitionProperties(StateData& state, Data d) {
  if (d.size() < 5) return;
  MixEffectState& me = mixEffectAt(state, d[0]);
  me.TransitionStyle = d[1];
  me.NextTransitionStyle = d[3];
  me.NextTransitionSelection = d[4];
}

void cmdTransitionMix(StateData& state, Data d) {
  if (d.size() < 2) return;
  mixEffectAt(state, d[0]).TransitionMixRate = d[1];
}

void cmdAuxSource(StateData& state, Data d) {
  if (d.size() < 4) return;
  state.Auxiliaries[d[0]] = readU16(d, 2);
}

void cmdTallyBySource(StateData& state, Data d) {
  if (d.size() < 2) return;
  uint16_t count = readU16(d, 0);
  state.Tallies.clear();
  size_t offset = 2;
  for (uint16_t i = 0; i < count && d.size() - offset >= 3; ++i, offset += 3) {
    uint8_t flags = d[offset + 2];
    state.Tallies[readU16(d, offset)] =
        TallyState{.Program = (flags & 0x01) != 0, .Preview = (flags & 0x02) != 0};
  }
}

void cmdInputProperties(StateData& state, Data d) {
  if (d.size() < 32) return;
  uint16_t id = readU16(d, 0);
  state.Inputs[id] = InputChannel{.ID = id,
                                  .LongName = readNullTermString(d.subspan(2), 20),
                                  .ShortName = readNullTermString(d.subspan(22), 4)};
}

void setSuperSourceBox(StateData& state, uint8_t index, uint8_t box, bool enabled,
                       uint16_t source) {
  if (box >= 4) return;
  auto& boxes = state.SuperSources[static_cast<uint16_t>(superSourceBase + index)];
  boxes[box] = SuperSourceBox{.Enabled = enabled, .Source = source};
}

void cmdSuperSourceBoxProperties(StateData& state, Data d) {
  if (!versionAtLeast(state, superSourceIndexed)) {
    // Older switchers have one SuperSource and leave its index out.
    if (d.size() < 4) return;
    setSuperSourceBox(state, 0, d[0], d[1] != 0, readU16(d, 2));
    return;
  }
  if (d.size() < 6) return;
  setSuperSourceBox(state, d[0], d[1], d[2] != 0, readU16(d, 4));
}

struct handlerEntry {
  std::string_view name;
  void (*apply)(StateData&, Data);
};

constexpr handlerEntry handlers[] = {
    {"_ver", cmdVersion},
    {"_top", cmdTopology},
    {"PrgI", cmdProgramInput},
    {"PrvI", cmdPreviewInput},
    {"TrPs", cmdTransitionPosition},
    {"TrSS", cmdTransitionProperties},
    {"TMxP", cmdTransitionMix},
    {"AuxS", cmdAuxSource},
    {"TlSr", cmdTallyBySource},
    {"InPr", cmdInputProperties},
    {"SSBP", cmdSuperSourceBoxProperties},
    {"InCm", [](StateData&, Data) {}},  // end of the initial dump; nothing to keep
};

}  // namespace

void applyCommandData(StateData& data, std::string_view name, std::span<const uint8_t> bytes) {
  auto it = std::find_if(std::begin(handlers), std::end(handlers),
                         [&](const handlerEntry& h) { return h.name == name; });
  if (it != std::end(handlers)) it->apply(data, bytes);
}

}  // namespace cutledger::atem
