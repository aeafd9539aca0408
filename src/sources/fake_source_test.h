#pragma once
// A tally source that tests drive by hand (and the clock, from
// fake_clock_test.h).

#include <atomic>
#include <mutex>

#include "fake_clock_test.h"
#include "sources/source.h"

namespace cutledger::testing {

class FakeSource : public TallySource {
 public:
  void Close() override {}
  Result<void> Connect() override { return {}; }
  TallyPicture GetPicture() override {
    std::lock_guard lock(mu_);
    return {
        .program = program_, .live = live_, .inTransition = transition_, .connected = connected_};
  }

  /// Program input and live set; the live set defaults to the program alone.
  /// Each change is told to the SetOnChange handler unless `notifies` is off.
  void Set(std::optional<int64_t> program, std::vector<int64_t> live) {
    {
      std::lock_guard lock(mu_);
      program_ = program;
      live_ = std::move(live);
    }
    if (notifies) NotifyChange();
  }
  void Set(int64_t program) { Set(program, {program}); }
  void Lose() { Set(std::nullopt, {}); }
  /// The link drops or comes back; the last picture stays readable.
  void SetConnected(bool connected) {
    std::lock_guard lock(mu_);
    connected_ = connected;
  }
  /// Whether a transition is running from now on.
  void SetTransition(bool on) {
    std::lock_guard lock(mu_);
    transition_ = on;
  }

  std::atomic<bool> notifies{true};

 private:
  std::mutex mu_;
  std::optional<int64_t> program_;
  std::vector<int64_t> live_;
  bool connected_ = true;
  bool transition_ = false;
};

}  // namespace cutledger::testing
