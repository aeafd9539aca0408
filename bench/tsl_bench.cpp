// How many TSL datagrams per second the parser reads, and the cost of applying
// one to the tally table, for the three shapes senders use; and how long the
// worst datagrams a sender can build hold the listener's lock (the table's
// Apply) once every index is known: p99 and max per datagram as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sources/source_tsl.h"
#include "test_paths.h"

namespace cutledger {
namespace {

std::vector<uint8_t> V31Datagram() {
  std::vector<uint8_t> d(tsl31DisplaySize, ' ');
  d[0] = 0x80 | 3;
  d[1] = 0x31;
  return d;
}

std::vector<uint8_t> MixerExample() {
  return {0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
          0xC1, 0x00, 0x04, 0x00, 0x43, 0x41, 0x4D, 0x32};
}

std::vector<uint8_t> RecordedDatagram() {
  std::ifstream in(cutledger::testing::FixturesRoot() / "tsl/uhs500-message.umd", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Parse(benchmark::State& state, const std::vector<uint8_t>& datagram) {
  if (datagram.empty()) state.SkipWithError("fixture missing");
  for (auto _ : state) benchmark::DoNotOptimize(ParseTslDatagram(datagram));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(datagram.size()));
}

void ParseAndApply(benchmark::State& state, const std::vector<uint8_t>& datagram) {
  if (datagram.empty()) state.SkipWithError("fixture missing");
  TslTallyTable table;
  for (auto _ : state) {
    TslDatagram parsed = ParseTslDatagram(datagram);
    table.Apply(parsed.updates);
    benchmark::DoNotOptimize(table.ProgramInput());
  }
  state.SetItemsProcessed(state.iterations());
}

// The largest UDP payload over IPv4.
constexpr size_t kMaxDatagram = 65507;

// A 5.0 datagram as mixers send it, of 6-byte messages without text
// (INDEX, CONTROL, LENGTH 0) from `message(i)` = {index, control}, as many as fit.
template <class Message>
std::vector<uint8_t> Standard50(Message message) {
  std::vector<uint8_t> d = {0, 0, 0, 0, 0, 0};  // PBC, VER, FLAGS, SCREEN
  for (size_t i = 0; d.size() + 6 <= kMaxDatagram; ++i) {
    auto [index, control] = message(i);
    d.insert(d.end(), {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                       static_cast<uint8_t>(control), static_cast<uint8_t>(control >> 8), 0, 0});
  }
  const size_t count = d.size() - 2;
  d[0] = static_cast<uint8_t>(count);
  d[1] = static_cast<uint8_t>(count >> 8);
  return d;
}

constexpr uint16_t kRed = 0x0001, kOff = 0x0000, kBroadcast = 0xFFFF;

// Every index 0 to 65534 made known, the odd ones lit.
TslTallyTable FullTable() {
  TslTallyTable table;
  for (uint32_t first = 0; first < kBroadcast;) {
    auto d = Standard50([&](size_t i) {
      uint32_t index = std::min<uint32_t>(first + static_cast<uint32_t>(i), kBroadcast - 1);
      return std::pair<uint16_t, uint16_t>(index, index % 2 ? kRed : kOff);
    });
    table.Apply(ParseTslDatagram(d).updates);
    first += static_cast<uint32_t>((d.size() - 6) / 6);
  }
  return table;
}

// Applies `datagram` to a full table again and again, timing each Apply (the
// time the listener's lock is held for it).
void WorstApply(benchmark::State& state, const std::vector<uint8_t>& datagram) {
  TslTallyTable table = FullTable();
  const TslDatagram parsed = ParseTslDatagram(datagram);
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    table.Apply(parsed.updates);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    benchmark::DoNotOptimize(table.ProgramInput());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["messages"] = static_cast<double>(parsed.updates.size());
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
}

// Broadcasts only, switching everything on and off in turn.
std::vector<uint8_t> AllBroadcasts() {
  return Standard50(
      [](size_t i) { return std::pair<uint16_t, uint16_t>(kBroadcast, i % 2 ? kOff : kRed); });
}

// Distinct indices switched on and off in turn, then everything on.
std::vector<uint8_t> DistinctThenBroadcast() {
  auto d = Standard50([](size_t i) {
    return std::pair<uint16_t, uint16_t>(static_cast<uint16_t>(i * 6), i % 2 ? kRed : kOff);
  });
  std::copy_n(std::vector<uint8_t>{0xFF, 0xFF, 0x01, 0x00, 0, 0}.begin(), 6, d.end() - 6);
  return d;
}

// Distinct indices switched off: the program tally among them, so that the
// program is looked for anew.
std::vector<uint8_t> DistinctOff() {
  return Standard50([](size_t i) {
    return std::pair<uint16_t, uint16_t>(static_cast<uint16_t>(65534 - i), kOff);
  });
}

BENCHMARK_CAPTURE(WorstApply, all_broadcasts, AllBroadcasts())->Iterations(2000);
BENCHMARK_CAPTURE(WorstApply, distinct_then_broadcast, DistinctThenBroadcast())->Iterations(2000);
BENCHMARK_CAPTURE(WorstApply, distinct_off, DistinctOff())->Iterations(2000);
BENCHMARK_CAPTURE(Parse, v50_worst_65507_bytes, AllBroadcasts());

BENCHMARK_CAPTURE(Parse, v31_18_bytes, V31Datagram());
BENCHMARK_CAPTURE(Parse, v50_16_bytes, MixerExample());
BENCHMARK_CAPTURE(Parse, v50_recorded_744_bytes, RecordedDatagram());
BENCHMARK_CAPTURE(ParseAndApply, v50_recorded_744_bytes, RecordedDatagram());

}  // namespace
}  // namespace cutledger
