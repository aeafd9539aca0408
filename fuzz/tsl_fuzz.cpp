// Several datagrams of any shape, parsed and applied to one tally table in
// turn, as a mixer's stream arrives. After each datagram the table must say
// what the tallies say:
//   - the live sources are exactly the tallies whose last word was "on";
//   - the program input is one of them, and absent only when none is on;
//   - a tally that came on in this datagram and is still on is the program
//     input (the newest such one);
//   - when no tally came on, a program input that is still on stays;
//   - the table says what another one says that took the same changes one
//     at a time, each as a datagram of its own.
// Input: datagrams back to back, each led by a two-byte big-endian length.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "atem/protocol.h"
#include "sources/source_tsl.h"

using namespace cutledger;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// What the stream said so far, tally by tally.
struct Said {
  std::map<int, bool> on;

  // Applies one datagram; returns the newest tally that came on in it, or
  // -1 when a broadcast lit tallies after it (no single newest one), or
  // nothing when none came on.
  std::optional<int> Apply(const std::vector<TslTallyUpdate>& updates) {
    std::optional<int> newest;
    for (const TslTallyUpdate& u : updates) {
      if (u.everyTally) {
        for (auto& [key, lit] : on) {
          if (u.on && !lit) newest = -1;
          lit = u.on;
        }
        continue;
      }
      bool& lit = on[u.key];
      if (u.on && !lit) newest = u.key;
      lit = u.on;
    }
    return newest;
  }

  bool Lit(int64_t key) const {
    auto it = on.find(static_cast<int>(key));
    return it != on.end() && it->second;
  }

  std::vector<int64_t> Live() const {
    std::vector<int64_t> live;
    for (const auto& [key, lit] : on) {
      if (lit) live.push_back(int64_t{key} + 1);
    }
    return live;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TslTallyTable table, oneByOne;
  Said said;
  std::span<const uint8_t> input(data, size);
  while (input.size() >= 2) {
    size_t length = std::min<size_t>(atem::readU16(input, 0), input.size() - 2);
    TslDatagram parsed = ParseTslDatagram(input.subspan(2, length));
    input = input.subspan(2 + length);
    for (const TslTallyUpdate& u : parsed.updates) check(u.key >= 0 && u.key <= 0xFFFF);

    std::optional<int64_t> before = table.ProgramInput();
    table.Apply(parsed.updates);
    for (const TslTallyUpdate& u : parsed.updates) oneByOne.Apply(std::span(&u, 1));
    std::optional<int> newest = said.Apply(parsed.updates);

    std::vector<int64_t> live = table.LiveSources();
    check(live == said.Live());
    std::optional<int64_t> program = table.ProgramInput();
    check(program.has_value() == !live.empty());
    if (program) check(std::find(live.begin(), live.end(), *program) != live.end());
    if (newest && *newest >= 0 && said.Lit(*newest)) check(program == int64_t{*newest} + 1);
    bool stillOn = before && said.Lit(*before - 1);
    if (!newest && stillOn) check(program == before);
    check(oneByOne.LiveSources() == live && oneByOne.ProgramInput() == program);
  }
  return 0;
}
