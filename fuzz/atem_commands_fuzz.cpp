// Command payloads as the switcher would send them, and single commands of any
// name and length: the walk must stay inside the payload, and the state's
// answers must stay consistent with what was applied.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "atem/protocol.h"
#include "atem/state.h"

using namespace cutledger::atem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  State state;
  parseCommands(input, [&](std::string_view name, std::span<const uint8_t> block) {
    if (name.size() != 4 || block.data() < data || block.data() + block.size() > data + size) {
      std::abort();
    }
    applyCommand(state, name, block);
  });
  // The first four bytes as a name and the rest as its data, to reach every
  // handler with every length.
  if (size >= 4) {
    std::string_view name(reinterpret_cast<const char*>(data), 4);
    applyCommand(state, name, input.subspan(4));
  }
  StateData snapshot = state.Snapshot();
  for (size_t me = 1; me <= snapshot.MixEffects.size(); ++me) {
    const MixEffectState& entry = snapshot.MixEffects[me - 1];
    std::optional<uint16_t> expected;
    if (entry.ProgramKnown) expected = entry.ProgramInput;
    if (state.GetProgramInput(static_cast<int64_t>(me)) != expected) std::abort();
  }
  if (state.GetProgramInput(static_cast<int64_t>(snapshot.MixEffects.size()) + 1)) std::abort();
  for (const auto& [number, boxes] : snapshot.SuperSources) {
    if (!IsSuperSource(number) && number >= superSourceBase + 256) std::abort();
    if (state.GetSuperSourceSources(number).size() > boxes.size()) std::abort();
  }
  return 0;
}
