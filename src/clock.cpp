#include "clock.h"

#include <ctime>

#include <fmt/format.h>

namespace cutledger {
namespace {

using namespace std::chrono;

struct LocalTime {
  struct tm tm;
  long nanos;
};

LocalTime toLocal(system_clock::time_point t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long nanos = static_cast<long>(ns % 1'000'000'000);
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  LocalTime lt{};
  localtime_r(&secs, &lt.tm);
  lt.nanos = nanos;
  return lt;
}

std::string zoneSuffix(const struct tm& tm) {
  long offset = tm.tm_gmtoff;
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset / 60) % 60);
}

std::string formatDateTime(const struct tm& tm, char timeSep) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}{}{:02}{}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, timeSep, tm.tm_min, timeSep, tm.tm_sec);
}

}  // namespace

std::shared_ptr<Clock> DefaultClock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::string LocalClockTime(const TimePoint& t) {
  if (t.IsZero()) return "00:00:00";
  return LocalClockTime(t.wall);
}

std::string LocalClockTime(std::chrono::system_clock::time_point wall) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  int64_t hours = ns / 3'600'000'000'000;
  int64_t minutes = (ns / 60'000'000'000) % 60;
  int64_t secs = (ns / 1'000'000'000) % 60;
  return fmt::format("{:02}:{:02}:{:02}", hours, minutes, secs);
}

std::string FormatRFC3339Nano(const TimePoint& t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  auto lt = toLocal(t.wall);
  std::string out = formatDateTime(lt.tm, ':');
  if (lt.nanos != 0) {
    std::string frac = fmt::format("{:09}", lt.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + zoneSuffix(lt.tm);
}

std::string FormatRFC3339(system_clock::time_point t) {
  auto lt = toLocal(t);
  return formatDateTime(lt.tm, ':') + zoneSuffix(lt.tm);
}

std::string FormatRFC3339Milli(system_clock::time_point t) {
  auto lt = toLocal(t);
  return fmt::format("{}.{:03}{}", formatDateTime(lt.tm, ':'), lt.nanos / 1'000'000,
                     zoneSuffix(lt.tm));
}

std::string FileStamp(system_clock::time_point t, char dateTimeSeparator) {
  auto lt = toLocal(t);
  std::string stamp = formatDateTime(lt.tm, '-');
  stamp[10] = dateTimeSeparator;
  return stamp;
}

}  // namespace cutledger
