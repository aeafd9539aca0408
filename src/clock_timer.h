#pragma once
// A timer of the network loop that follows a `Clock`. With the real clock it
// is one asio timer; with a clock moved by hand it fires when a move of that
// clock reaches its deadline, so timers run in simulated time in tests.
// An owner keeps its deadlines itself and asks to be woken at the earliest.

#include <chrono>
#include <functional>
#include <memory>

#include "clock.h"
#include "network_loop.h"

namespace cutledger {

struct clockTimerState;

class ClockTimer {
 public:
  /// `due` runs on `loop` whenever a wake asked for has come.
  ClockTimer(NetworkLoop& loop, std::shared_ptr<Clock> clock, std::function<void()> due);
  /// Returns once `due` neither runs nor will run (also on the loop itself).
  ~ClockTimer();
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  /// From any thread: `due` runs once the clock's monotonic reading reaches
  /// `deadline`, or sooner when an earlier wake is pending. After a wake
  /// nothing is pending: the owner asks again for its next deadline.
  void WakeBy(std::chrono::steady_clock::time_point deadline);

 private:
  NetworkLoop& loop_;
  std::shared_ptr<clockTimerState> state_;  // held by every handler in flight
  std::shared_ptr<void> watch_;             // the hand-moved clock's calls after each move
};

}  // namespace cutledger
