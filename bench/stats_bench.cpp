// What one dashboard request costs: a snapshot from the tracker, the export
// fields, and the compact JSON body, with a typical 12-camera table.

#include <benchmark/benchmark.h>

#include "sources/fake_source_test.h"
#include "stats_json.h"
#include "tracker.h"

namespace {

using namespace cutledger;

void BM_StatsSnapshotExportEncode(benchmark::State& state) {
  auto source = std::make_shared<testing::FakeSource>();
  Config config;
  config.Cameras = std::vector<CameraConfig>{};
  for (int i = 1; i <= 12; ++i) config.Cameras->push_back({i, "Camera " + std::to_string(i)});
  Tracker tracker(source, config);
  for (int i = 0; i < 50; ++i) {
    source->Set(1 + i % 12, {1 + i % 12, 1 + (i + 5) % 12});
  }
  size_t bytes = 0;
  for (auto _ : state) {
    Stats s = tracker.GetStats();
    std::string body = EncodeStats(s, false);
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_StatsSnapshotExportEncode);

}  // namespace
