// What the after-show report costs for a long day: a session of 50,000
// changes (a cut log at its in-memory limit; eight cameras, every tenth
// change a mix) counted into the show's figures and written as the HTML
// page, and the page alone. With CUTLEDGER_REPORT_OUT naming a file, the
// page is also written there once to look at.

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "files.h"
#include "long_show_test.h"
#include "report.h"
#include "show_figures.h"

namespace {

using namespace cutledger;

struct show {
  CutLogContents log;
  show() {
    std::chrono::system_clock::time_point end;
    log.events = testing::LongShow(50'000, &end).events;
    log.closed = true;
    log.closedAt = end;
  }
};

const show& theShow() {
  static const show s;
  return s;
}

void BM_Report50000(benchmark::State& state) {
  const show& s = theShow();
  for (auto _ : state) {
    auto html = WriteReport({ShowFiguresOfLog(s.log, "day")});
    benchmark::DoNotOptimize(html);
    state.counters["bytes"] = static_cast<double>(html.size());
  }
}
BENCHMARK(BM_Report50000)->Unit(benchmark::kMillisecond);

void BM_ReportPageOnly50000(benchmark::State& state) {
  const std::vector<ShowFigures> shows = {ShowFiguresOfLog(theShow().log, "day")};
  for (auto _ : state) {
    auto html = WriteReport(shows);
    benchmark::DoNotOptimize(html);
  }
}
BENCHMARK(BM_ReportPageOnly50000)->Unit(benchmark::kMillisecond);

// Writes the page once when asked to.
const bool kWritten = [] {
  const char* path = std::getenv("CUTLEDGER_REPORT_OUT");
  if (!path) return false;
  (void)WriteFileAtomic(path, WriteReport({ShowFiguresOfLog(theShow().log, "day")}));
  return true;
}();

}  // namespace
