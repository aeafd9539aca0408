#pragma once
// Points in time carry both a wall-clock and a monotonic reading: durations are
// always measured on the monotonic clock so a change of the system clock never
// disturbs on-air times, while the wall reading is what people are shown.

#include <chrono>
#include <memory>
#include <string>

namespace cutledger {

using Duration = std::chrono::nanoseconds;

/// A moment; default-constructed it is the zero time (0001-01-01T00:00:00Z).
struct TimePoint {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point mono{};
  bool set = false;

  bool IsZero() const { return !set; }
};

/// Monotonic difference a - b.
inline Duration Sub(const TimePoint& a, const TimePoint& b) {
  return std::chrono::duration_cast<Duration>(a.mono - b.mono);
}

/// Source of the current time; tests substitute a fake.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
};

/// The real clocks.
class SystemClock : public Clock {
 public:
  TimePoint Now() override {
    return {std::chrono::system_clock::now(), std::chrono::steady_clock::now(), true};
  }
};

/// A process-wide real clock.
std::shared_ptr<Clock> DefaultClock();

/// "HH:MM:SS" of the wall reading in local time; "00:00:00" for the zero time.
std::string LocalClockTime(const TimePoint& t);

}  // namespace cutledger
