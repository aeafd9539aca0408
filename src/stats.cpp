#include "stats.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "files.h"
#include "json_writer.h"

namespace cutledger {
namespace {

using namespace std::chrono;

// current.json.tmp has one fixed name, so concurrent current-file saves (the
// periodic save and the final save on the signal thread) must not interleave.
std::mutex currentFileMu;

double seconds(Duration d) {
  auto whole = d.count() / 1'000'000'000;
  auto rest = d.count() % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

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

std::string formatDuration(Duration d) {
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

std::string FileStamp(system_clock::time_point t) {
  auto lt = toLocal(t);
  std::string stamp = formatDateTime(lt.tm, '-');
  stamp[10] = '_';
  return stamp;
}

void prepareForExport(Stats& stats) {
  for (auto& cam : stats.Cameras) {
    cam.OnAirSeconds = seconds(cam.OnAirDuration);
    cam.OnAirFormatted = formatDuration(cam.OnAirDuration);
  }
  stats.AvgBetweenSec = seconds(stats.AvgBetween);
  stats.AvgFormatted = formatDuration(stats.AvgBetween);
  stats.SavedAt = FormatRFC3339(system_clock::now());
}

std::string EncodeStats(const Stats& stats, bool indent) {
  JsonWriter w(indent);
  w.BeginObject();
  w.Key("cameras").BeginArray();
  for (const auto& cam : stats.Cameras) {
    w.BeginObject()
        .Key("id").Int(cam.ID)
        .Key("name").String(cam.Name)
        .Key("on_air_seconds").Double(cam.OnAirSeconds)
        .Key("on_air_formatted").String(cam.OnAirFormatted)
        .Key("cut_count").Int(cam.CutCount)
        .Key("on_air_percentage").Double(cam.OnAirPercentage)
        .EndObject();
  }
  w.EndArray();
  w.Key("total_cuts").Int(stats.TotalCuts);
  w.Key("avg_between_cuts_seconds").Double(stats.AvgBetweenSec);
  w.Key("avg_between_cuts_formatted").String(stats.AvgFormatted);
  w.Key("session_start").String(FormatRFC3339Nano(stats.SessionStart));
  if (!stats.SavedAt.empty()) w.Key("saved_at").String(stats.SavedAt);
  w.EndObject();
  return w.str();
}

Result<std::string> SaveStats(const std::string& outputDir, Stats stats) {
  if (auto r = MakeDirs(outputDir, 0755); !r) return FailWrap("creating output dir", r.error());
  prepareForExport(stats);
  auto lt = toLocal(system_clock::now());
  const std::string stamp = formatDateTime(lt.tm, '-');
  const std::string data = EncodeStats(stats, true);
  // A second save within the same second (a reset's save, then "s") must not
  // replace the figures saved just before: it gets a numbered name instead.
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? fmt::format("stats_{}.json", stamp)
                              : fmt::format("stats_{}_{}.json", stamp, n);
    std::string path = JoinPath(outputDir, name);
    auto r = WriteNewFile(path, data);
    if (r) return path;
    if (r.error().Code() != std::errc::file_exists || n >= 1000) {
      return FailWrap("writing stats file", r.error());
    }
  }
}

Result<std::string> SaveCurrentStats(const std::string& outputDir, Stats stats) {
  if (auto r = MakeDirs(outputDir, 0755); !r) return FailWrap("creating output dir", r.error());
  prepareForExport(stats);
  const std::string data = EncodeStats(stats, true);
  const std::string path = JoinPath(outputDir, "current.json");
  std::lock_guard lock(currentFileMu);
  if (auto r = WriteFileAtomic(path, data); !r) return FailWrap("writing stats file", r.error());
  return path;
}

}  // namespace cutledger
