#include "clock.h"

#include <ctime>

#include <fmt/format.h>

namespace cutledger {

std::shared_ptr<Clock> DefaultClock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::string LocalClockTime(const TimePoint& t) {
  if (t.IsZero()) return "00:00:00";
  std::time_t seconds = std::chrono::system_clock::to_time_t(t.wall);
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace cutledger
