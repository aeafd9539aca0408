// How fast the switcher client takes in what the switcher sends: command blocks
// applied to the state per second, and the whole largest recorded dump, both
// in process and as a burst of datagrams over loopback.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "atem/atem.h"
#include "atem/fake_switcher_test.h"
#include "atem/fixtures_test.h"
#include "atem/protocol.h"
#include "atem/socket.h"
#include "atem/state.h"

namespace cutledger::atem {
namespace {

// The recorded dump with the most bytes.
const std::vector<Bytes>& LargestDump() {
  static const std::vector<Bytes> dump = [] {
    std::vector<Bytes> largest;
    size_t most = 0;
    for (const auto& file : testing::DumpFiles()) {
      auto payloads = testing::LoadDump(file);
      size_t bytes = 0;
      for (const Bytes& p : payloads) bytes += p.size();
      if (bytes > most) {
        most = bytes;
        largest = std::move(payloads);
      }
    }
    return largest;
  }();
  return dump;
}

size_t DumpBytes() {
  size_t bytes = 0;
  for (const Bytes& p : LargestDump()) bytes += p.size() + headerLength;
  return bytes;
}

void BM_ApplyCommandBlocks(benchmark::State& bench) {
  const auto& dump = LargestDump();
  State state;
  int64_t blocks = 0;
  for (auto _ : bench) {
    for (const Bytes& payload : dump) {
      parseCommands(payload, [&](std::string_view name, std::span<const uint8_t> data) {
        applyCommand(state, name, data);
        ++blocks;
      });
    }
  }
  bench.SetItemsProcessed(blocks);
}
BENCHMARK(BM_ApplyCommandBlocks);

// The session's receipt (header, sequence, acknowledgement bookkeeping, copy)
// and the state update for every packet of the dump, without the kernel.
void BM_TakeInLargestDumpInProcess(benchmark::State& bench) {
  const auto& dump = LargestDump();
  std::vector<Bytes> packets;
  packets.push_back(
      buildPacket({.flags = FlagNewSessionID, .session = 0x53AB}, Bytes{2, 0, 0, 1, 0, 0, 0, 0}));
  uint16_t id = 0;
  for (const Bytes& p : dump) {
    packets.push_back(
        buildPacket({.flags = FlagAckRequest, .session = 0x8001, .packetID = ++id}, p));
  }
  for (auto _ : bench) {
    State state;
    socket sock("127.0.0.1", DefaultPort);
    sock.setOnLog([](std::string_view) {});
    sock.setOnCommandReceived([&](Bytes payload, uint16_t) {
      parseCommands(payload, [&](std::string_view name, std::span<const uint8_t> data) {
        applyCommand(state, name, data);
      });
    });
    for (const Bytes& packet : packets) sock.receiveDatagram(packet);
    benchmark::DoNotOptimize(state.GetProgramInput(1));
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * DumpBytes()));
  bench.counters["packets"] = static_cast<double>(dump.size());
}
BENCHMARK(BM_TakeInLargestDumpInProcess)->Unit(benchmark::kMicrosecond);

// The dump sent as one burst over loopback to a connected client, timed until
// its last payload has been applied.
void BM_TakeInLargestDumpOverLoopback(benchmark::State& bench) {
  const auto& dump = LargestDump();
  testing::FakeSwitcher sw;
  std::mutex mu;
  std::condition_variable applied;
  size_t payloads = 0;
  Atem client("127.0.0.1", {.port = sw.Port(),
                            .onStateChanged =
                                [&] {
                                  std::lock_guard lock(mu);
                                  ++payloads;
                                  applied.notify_all();
                                },
                            .onLog = [](std::string_view) {}});
  if (!client.Connect() || !sw.ExpectHello()) {
    bench.SkipWithError("no session");
    return;
  }
  sw.Accept();
  uint16_t id = 0;
  for (auto _ : bench) {
    size_t target;
    {
      std::lock_guard lock(mu);
      target = payloads + dump.size();
    }
    for (const Bytes& p : dump) {
      id = nextPacketID(id);
      sw.SendNumbered(id, p);
    }
    std::unique_lock lock(mu);
    if (!applied.wait_for(lock, std::chrono::seconds(5), [&] { return payloads >= target; })) {
      bench.SkipWithError("dump not taken in whole");
      break;
    }
    lock.unlock();
    while (sw.Receive(std::chrono::milliseconds(0))) {
    }
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * DumpBytes()));
  client.Close();
}
BENCHMARK(BM_TakeInLargestDumpOverLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace cutledger::atem
