#pragma once
// Fakes shared by the interface's tests: a tally source whose answers the
// test sets, a clock that stands still until moved, and a model over both.

#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "term/style.h"
#include "tracker.h"
#include "tui.h"

namespace cutledger::testing {

/// A tally source answering what the test last set.
class FakeSource : public TallySource {
 public:
  void Close() override { closes++; }
  Result<void> Connect() override {
    connects++;
    std::lock_guard lock(mu_);
    if (!connectError.empty()) return Fail("{}", connectError);
    return {};
  }
  std::vector<int64_t> GetLiveSources() override {
    std::lock_guard lock(mu_);
    return live_;
  }
  std::optional<int64_t> GetProgramInput() override {
    std::lock_guard lock(mu_);
    return program_;
  }
  bool IsConnected() override { return true; }

  /// Puts `program` on air alone (nullopt: nothing known).
  void OnAir(std::optional<int64_t> program) {
    std::lock_guard lock(mu_);
    program_ = program;
    live_.clear();
    if (program) live_.push_back(*program);
  }

  std::string connectError;
  std::atomic<int> connects{0};
  std::atomic<int> closes{0};

 private:
  std::mutex mu_;
  std::optional<int64_t> program_;
  std::vector<int64_t> live_;
};

/// A clock that stands still until the test moves it.
class FakeClock : public Clock {
 public:
  FakeClock() { SetLocal(2026, 3, 14, 10, 0, 0); }
  TimePoint Now() override { return now_; }

  /// Sets the wall reading to a local time; the monotonic reading only grows.
  void SetLocal(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    auto wall = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    Advance(std::chrono::seconds(1));
    now_.wall = wall;
  }
  /// Moves both readings forward.
  void Advance(Duration d) {
    now_.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    now_.mono += d;
    now_.set = true;
  }

 private:
  TimePoint now_;
};

/// A fresh folder under the test build's scratch space, named after the test.
inline std::string ScratchDir() {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  std::filesystem::path dir = std::filesystem::path(CUTLEDGER_TEST_TMP) / "tui" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

/// A model over a fake source and clock, with cameras 1 "Cam 1", 2 "Cam 2",
/// 3 "Cam 3", writing into a scratch folder. Colour is off so that screen
/// columns can be counted; tests that check styles switch it on.
class TuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    term::SetProfile(term::ColorProfile::kNone);
    dir = ScratchDir();
    config.Source = "tsl";
    config.MEBlock = 1;
    config.TslPort = 40001;
    config.WebPort = 8080;
    config.OutputDir = dir + "/stats";
    config.Cameras = std::vector<CameraConfig>{{1, "Cam 1"}, {2, "Cam 2"}, {3, "Cam 3"}};
    configPath = dir + "/config.json";
    Build();
  }
  void TearDown() override { term::SetProfile(term::ColorProfile::kNone); }

  /// Rebuilds source, tracker and model from `config`.
  void Build() {
    source = std::make_shared<FakeSource>();
    clock = std::make_shared<FakeClock>();
    tracker = std::make_shared<Tracker>(source, config, clock);
    m = newModel(tracker, config, configPath, nullptr, clock);
  }

  /// Delivers one message and returns the command.
  tuiCmd Send(const tuiMsg& msg) {
    auto [next, cmd] = m.Update(msg);
    m = next;
    return cmd;
  }
  /// Presses keys in order.
  void Keys(std::initializer_list<std::string> names) {
    for (const auto& name : names) Send(term::Key{name});
  }
  /// Types each character of `text` as its own key.
  void Type(const std::string& text) {
    for (char c : text) Send(term::Key{std::string(1, c)});
  }
  /// One polling tick.
  void Tick() { Send(tickMsg{}); }

  std::string dir;
  Config config;
  std::string configPath;
  std::shared_ptr<FakeSource> source;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Tracker> tracker;
  model m;
};

/// The text inside `style`'s attribute sequences when `text` is `style`
/// applied to something; nullopt when it is not.
inline std::optional<std::string> RenderedIn(const term::Style& style, const std::string& text) {
  std::string probe = style.Render("\x01");
  size_t mark = probe.find('\x01');
  std::string prefix = probe.substr(0, mark), suffix = probe.substr(mark + 1);
  if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix))
    return std::nullopt;
  return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

/// The lines of a screen text.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace cutledger::testing
