// Feeds arbitrary datagrams to the TSL parser and the tally table, checking
// that the table's answers stay consistent with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "source_tsl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cutledger;
  TslDatagram parsed = ParseTslDatagram(std::span(data, size));
  for (const TslTallyUpdate& u : parsed.updates) {
    if (u.key < 0 || u.key > 0xFFFF) std::abort();
  }
  TslTallyTable table;
  table.Apply(parsed.updates);
  auto program = table.ProgramInput();
  auto live = table.LiveSources();
  bool programIsLive = !program;
  for (int64_t input : live) programIsLive = programIsLive || input == *program;
  if (!programIsLive || (program.has_value() == live.empty())) std::abort();
  return 0;
}
