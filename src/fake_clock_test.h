#pragma once
// A clock that tests move by hand; timers waiting on it run in simulated
// time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "clock.h"

namespace cutledger::testing {

class FakeClock : public Clock {
 public:
  FakeClock() {
    now_.wall = std::chrono::system_clock::from_time_t(1710000000);
    now_.mono = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    now_.set = true;
  }
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  /// Time moves only by Advance, which does not know the waiters: the
  /// deadline is looked at again every millisecond of real time.
  bool WaitUntil(std::condition_variable_any& wake, std::unique_lock<std::mutex>& lock,
                 const std::stop_token& stop, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& done) override {
    while (!stop.stop_requested() && !done()) {
      if (Now().mono >= deadline) {
        ++waitsEnded_;
        return false;
      }
      wake.wait_for(lock, stop, std::chrono::milliseconds(1), done);
    }
    return done();
  }
  /// How many waits have reached their deadline so far.
  int64_t WaitsEnded() const { return waitsEnded_; }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    now_.mono += d;
  }
  /// Moves only the wall reading, as a change of the system clock does.
  void JumpWall(Duration d) {
    std::lock_guard lock(mu_);
    now_.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  std::mutex mu_;
  TimePoint now_;
  std::atomic<int64_t> waitsEnded_{0};
};

}  // namespace cutledger::testing
