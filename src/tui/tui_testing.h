#pragma once
// Fakes shared by the interface's tests: a tally source that also answers
// Connect and counts Close, a clock moved to local times, and a model over
// both writing into a scratch folder.

#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cutlog.h"
#include "sources/fake_source_test.h"
#include "term/style.h"
#include "test_util.h"
#include "tracker.h"
#include "tui/tui.h"

namespace cutledger::testing {

/// A fake source whose Connect fails with `connectError` when set.
class ConnectingSource : public FakeSource {
 public:
  void Close() override { closes++; }
  Result<void> Connect() override {
    connects++;
    std::lock_guard lock(mu_);
    if (!connectError_.empty()) return Fail("{}", connectError_);
    return {};
  }
  void FailConnect(std::string error) {
    std::lock_guard lock(mu_);
    connectError_ = std::move(error);
  }

  std::atomic<int> connects{0};
  std::atomic<int> closes{0};

 private:
  std::mutex mu_;
  std::string connectError_;
};

/// Moves `clock` forward to a local date and time (never backwards).
inline void SetLocal(FakeClock& clock, int year, int month, int day, int hour, int minute,
                     int second) {
  std::tm tm = CalendarTime(year, month, day, hour, minute, second);
  auto target = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  auto step = target - clock.Now().wall;
  ASSERT_GE(step.count(), 0) << "the fake clock only moves forward";
  clock.Advance(std::chrono::duration_cast<Duration>(step));
}

/// A model over a fake source and clock, with cameras 1 "Cam 1", 2 "Cam 2",
/// 3 "Cam 3", writing into a scratch folder; the clock starts at 10:00:00
/// local time on 14 March 2026. Colour is off so that screen columns can be
/// counted; tests that check styles switch it on.
class TuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    term::SetProfile(term::ColorProfile::kNone);
    dir_ = tmp_.path();
    config_.Source = "tsl";
    config_.MEBlock = 1;
    config_.TslPort = 40001;
    config_.WebPort = 8080;
    config_.OutputDir = dir_ + "/stats";
    config_.Cameras = std::vector<CameraConfig>{{1, "Cam 1"}, {2, "Cam 2"}, {3, "Cam 3"}};
    configPath_ = dir_ + "/config.json";
    Build();
  }
  void TearDown() override { term::SetProfile(term::ColorProfile::kNone); }

  /// Rebuilds source, clock, tracker and model from `config_` and `configPath_`.
  void Build() {
    source_ = std::make_shared<ConnectingSource>();
    clock_ = std::make_shared<FakeClock>();
    SetLocal(*clock_, 2026, 3, 14, 10, 0, 0);
    tracker_ = std::make_shared<Tracker>(source_, config_, clock_);
    housekeeper_ = std::make_shared<Housekeeper>(tracker_, config_, clock_);
    m_ = NewModel(tracker_, config_, configPath_, nullptr, housekeeper_);
  }

  /// Delivers one message and returns the command.
  tuiCmd Send(const tuiMsg& msg) {
    auto [next, cmd] = m_.Update(msg);
    m_ = next;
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

  TempDir tmp_;
  std::string dir_;
  Config config_;
  std::string configPath_;
  std::shared_ptr<ConnectingSource> source_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Tracker> tracker_;
  /// Not started: tests run its timed work by hand.
  std::shared_ptr<Housekeeper> housekeeper_;
  model m_;
};

/// The text inside `style`'s attribute sequences when `text` is `style`
/// applied to something; nullopt when it is not.
inline std::optional<std::string> RenderedIn(const term::Style& style, const std::string& text) {
  std::string probe = style.Render("\x01");
  size_t mark = probe.find('\x01');
  std::string prefix = probe.substr(0, mark), suffix = probe.substr(mark + 1);
  if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) ||
      !text.ends_with(suffix))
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
