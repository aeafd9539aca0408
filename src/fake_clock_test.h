#pragma once
// A clock that tests move by hand; timers that follow it (`ClockTimer`) run
// in simulated time: each move wakes them.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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
  std::shared_ptr<void> WatchMoves(std::function<void()> moved) override {
    auto watch = std::make_shared<std::function<void()>>(std::move(moved));
    std::lock_guard lock(mu_);
    std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
    watchers_.push_back(watch);
    return watch;
  }
  /// Moves both readings on and tells the watchers.
  void Advance(Duration d) {
    std::vector<std::shared_ptr<std::function<void()>>> told;
    {
      std::lock_guard lock(mu_);
      now_.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      now_.mono += d;
      for (const auto& watcher : watchers_) {
        if (auto live = watcher.lock()) told.push_back(std::move(live));
      }
    }
    for (const auto& moved : told) (*moved)();
  }
  /// Moves only the wall reading, as a change of the system clock does.
  void JumpWall(Duration d) {
    std::lock_guard lock(mu_);
    now_.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  std::mutex mu_;
  TimePoint now_;
  std::vector<std::weak_ptr<std::function<void()>>> watchers_;
};

}  // namespace cutledger::testing
