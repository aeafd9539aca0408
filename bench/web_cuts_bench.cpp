// What a page that follows the cut log costs against one that loads it whole:
// GET /api/cuts and GET /api/cuts?since=N over a session of 50,000 events
// (the most the program holds in memory), every answer built afresh as after
// each change of the figures.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "cutlog.h"
#include "sources/fake_source_test.h"
#include "test_util.h"
#include "tracker.h"
#include "web/web.h"

namespace {

using namespace cutledger;
using namespace std::chrono_literals;

struct session {
  std::shared_ptr<cutledger::testing::FakeSource> source =
      std::make_shared<cutledger::testing::FakeSource>();
  std::shared_ptr<cutledger::testing::FakeClock> clock =
      std::make_shared<cutledger::testing::FakeClock>();
  std::shared_ptr<Tracker> tracker;
  std::unique_ptr<WebServer> server;
  size_t events = 0;

  session() {
    Config config;
    config.Cameras = std::vector<CameraConfig>{};
    for (int i = 1; i <= 8; ++i) config.Cameras->push_back({i, "Kamera " + std::to_string(i)});
    // In memory only: the writer never starts, as in the browser tests' server.
    tracker =
        std::make_shared<Tracker>(source, config, clock, std::make_shared<CutLog>(std::string()));
    for (size_t i = 0; i < kMaxCutEvents; ++i) {
      clock->Advance(1s);
      source->Set(static_cast<int64_t>(1 + i % 8));
    }
    events = tracker->GetCuts().events.size();
    WebLimits fresh;
    fresh.answerMaxAge = 0ms;
    server = std::make_unique<WebServer>(tracker, 0, FileSet(EmbeddedAssets()), fresh);
  }

  size_t get(const std::string& target) const {
    HttpRequest req{boost::beast::http::verb::get, target, 11};
    return server->Handle(req).body().size();
  }
};

const session& theSession() {
  static const session s;
  return s;
}

void measure(benchmark::State& state, const std::string& target) {
  const session& s = theSession();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = s.get(target);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["events"] = static_cast<double>(s.events);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_CutsWhole(benchmark::State& state) { measure(state, "/api/cuts"); }
BENCHMARK(BM_CutsWhole)->Unit(benchmark::kMillisecond);

// The page's usual question after a change: the one event it has not seen.
void BM_CutsSinceLast(benchmark::State& state) {
  measure(state, fmt::format("/api/cuts?since={}", theSession().events - 1));
}
BENCHMARK(BM_CutsSinceLast)->Unit(benchmark::kMicrosecond);

// Nothing new (a beat of the feed without a change).
void BM_CutsSinceEnd(benchmark::State& state) {
  measure(state, fmt::format("/api/cuts?since={}", theSession().events));
}
BENCHMARK(BM_CutsSinceEnd)->Unit(benchmark::kMicrosecond);

}  // namespace
