#pragma once
// Points in time and the texts people and files are shown of them. Points in
// time carry both a wall-clock and a monotonic reading: durations are always
// measured on the monotonic clock so a change of the system clock never
// disturbs on-air times, while the wall reading is what people are shown.

#include <chrono>
#include <functional>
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

/// Source of the current time. Tests substitute a clock they move by hand;
/// timers that follow it (`ClockTimer`) then run in simulated time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  /// A clock moved by hand calls `moved` after each of its moves for as long
  /// as the returned handle is held: nothing else wakes a timer waiting on
  /// it. A real clock returns nothing, since a real timer follows it.
  virtual std::shared_ptr<void> WatchMoves(std::function<void()> /*moved*/) { return nullptr; }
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
/// "HH:MM:SS" of a wall-clock time in local time.
std::string LocalClockTime(std::chrono::system_clock::time_point wall);

/// "%02d:%02d:%02d" of whole hours, minutes and seconds; cut, not rounded.
std::string FormatDuration(Duration d);

/// RFC 3339 in local time with nanoseconds when non-zero; zero time as
/// 0001-01-01T00:00:00Z.
std::string FormatRFC3339Nano(const TimePoint& t);

/// RFC 3339 in local time, whole seconds.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

/// RFC 3339 in local time with exactly three digits of milliseconds.
std::string FormatRFC3339Milli(std::chrono::system_clock::time_point t);

/// The local time as it appears in file names: 2006-01-02_15-04-05, or with
/// `dateTimeSeparator` between date and time in place of the underscore.
std::string FileStamp(std::chrono::system_clock::time_point t, char dateTimeSeparator = '_');

}  // namespace cutledger
