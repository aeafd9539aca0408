// What reading one TCP sender's stream costs per byte: the largest DLE/STX
// framed 5.0 packet (byte count 65535, text full of 0xFE so that much of it is
// doubled) arriving in pieces of a few bytes, as a slow or hostile sender
// delivers it, against the same packet in one read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "sources/tsl_stream.h"

namespace cutledger {
namespace {

std::vector<uint8_t> LargestFramedPacket() {
  // PBC, VER, FLAGS, SCREEN; then messages of INDEX, CONTROL, LENGTH and text.
  std::vector<uint8_t> packet = {0, 0, 0, 0, 0, 0};
  constexpr size_t kText = 58;
  for (uint16_t index = 0; packet.size() + 6 + kText <= 65537; ++index) {
    packet.insert(packet.end(),
                  {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), 0, 0, kText, 0});
    for (size_t i = 0; i < kText; ++i) packet.push_back(i % 3 == 0 ? 0xFE : 'A');
  }
  packet.resize(65537, ' ');  // the rest of the last text
  packet[0] = 0xFF;           // a byte count of 65535: every byte after it
  packet[1] = 0xFF;
  std::vector<uint8_t> framed = {0xFE, 0x02};
  for (uint8_t b : packet) {
    framed.push_back(b);
    if (b == 0xFE) framed.push_back(0xFE);
  }
  return framed;
}

void FeedInPieces(benchmark::State& state) {
  const std::vector<uint8_t> framed = LargestFramedPacket();
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<std::vector<uint8_t>> messages;
  for (auto _ : state) {
    TslStreamReader reader;
    messages.clear();
    for (size_t at = 0; at < framed.size(); at += piece) {
      const size_t n = std::min(piece, framed.size() - at);
      benchmark::DoNotOptimize(reader.Feed(std::span(framed.data() + at, n), messages));
    }
    if (messages.size() != 1) state.SkipWithError("the packet was not read");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(framed.size()));
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(framed.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["packet_bytes"] = static_cast<double>(framed.size());
}

BENCHMARK(FeedInPieces)->Arg(8)->Arg(1500)->Arg(65536)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cutledger
