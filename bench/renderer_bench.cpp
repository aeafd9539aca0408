// What drawing one frame costs: the interface redraws about every 150 ms and
// on every key, so a frame must be cheap even with styles, wide characters and
// a hyperlink on screen.

#include <string>

#include <benchmark/benchmark.h>

#include "term/keys.h"
#include "term/renderer.h"

namespace {

using namespace cutledger::term;

// A screen like the main one: title, 20 styled rows, footer with a link.
std::string Frame(int tick) {
  std::string f = "\x1b[1;94mShotrally\x1b[0m  \x1b[92mConnected\x1b[0m\n";
  for (int i = 0; i < 20; ++i) {
    f += (i == 3 ? "\x1b[1;96m> \x1b[0m" : std::string("  ")) + std::to_string(i + 1) +
         "    Kamera Bühne " + std::to_string(i) + "          \x1b[90m  off \x1b[0m  00:0" +
         std::to_string((tick + i) % 10) + ":12     " + std::to_string(tick) + "   12.5%\n";
  }
  f += "  Dashboard: \x1b]8;;http://localhost:8080\x1b\\http://localhost:8080\x1b]8;;\x1b\\\n";
  return f;
}

void BM_RenderChangedFrame(benchmark::State& state) {
  size_t bytes = 0;
  Renderer r([&](std::string_view out) { bytes += out.size(); }, true);
  r.Resize(100, 40);
  int tick = 0;
  for (auto _ : state) r.Render(Frame(++tick));
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenderChangedFrame);

void BM_RenderUnchangedFrame(benchmark::State& state) {
  Renderer r([](std::string_view) {}, true);
  r.Resize(100, 40);
  const std::string frame = Frame(1);
  for (auto _ : state) r.Render(frame);
}
BENCHMARK(BM_RenderUnchangedFrame);

void BM_DecodeTypedKeys(benchmark::State& state) {
  const std::string input = "hello\x1b[A\x1b[B\r\x1b[200~pasted text\x1b[201~\xc3\xa4\x03";
  for (auto _ : state) {
    std::string_view rest = input;
    while (!rest.empty()) {
      DecodedKey k = DecodeKey(rest, true);
      benchmark::DoNotOptimize(k);
      rest.remove_prefix(k.used);
    }
  }
}
BENCHMARK(BM_DecodeTypedKeys);

}  // namespace
