/*
 * Turns a statistics snapshot into JSON in one of two layouts and writes statistics files from it.
 * writeCamera writes one camera object, and WriteStatsFields writes a snapshot's fields into an
 * object the caller already has open. EncodeStats wraps those fields in an object with the file
 * layout. SaveStats and SaveCurrentStats both create the folder, stamp SavedAt on their own copy
 * and encode it. SaveStats then picks a name that no file has yet, while SaveCurrentStats replaces
 * current.json under a mutex.
 */
#include "stats_json.h"

#include <mutex>
#include <system_error>

#include "files.h"

namespace cutledger {
namespace {

using namespace std::chrono;

// current.json.tmp has one fixed name, so concurrent current-file saves (the
// periodic save and the final save on the signal thread) must not interleave.
std::mutex currentFileMu;

// Converts the whole seconds and the leftover nanoseconds separately, so the fraction keeps its
// digits even when the full count is too large for a double to hold exactly. For example, 754200ms
// has a count of 754200000000: whole is 754, rest is 200000000, and the result is 754.2.
double seconds(Duration d) {
  auto whole = d.count() / 1'000'000'000;
  auto rest = d.count() % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

// Both layouts start with id and name; after that the key names and their order differ. The test
// expects this exact order, so keys must not be reordered.
void writeCamera(JsonWriter& json, const CameraStat& camera, StatsLayout layout) {
  json.BeginObject();
  json.Key("id").Int(camera.ID);
  json.Key("name").String(camera.Name);
  if (layout == LayoutAPI) {
    json.Key("is_live").Bool(camera.IsLive);
    json.Key("duration").String(FormatDuration(camera.OnAirDuration));
    json.Key("seconds").Double(seconds(camera.OnAirDuration));
    json.Key("cut_count").Int(camera.CutCount);
    json.Key("percentage").Double(camera.OnAirPercentage);
  } else {
    json.Key("on_air_seconds").Double(seconds(camera.OnAirDuration));
    json.Key("on_air_formatted").String(FormatDuration(camera.OnAirDuration));
    json.Key("cut_count").Int(camera.CutCount);
    json.Key("on_air_percentage").Double(camera.OnAirPercentage);
  }
  json.EndObject();
}

}  // namespace

// The API layout returns right after session_start, so saved_at is never part of the /api/stats
// answer.
void WriteStatsFields(JsonWriter& json, const Stats& stats, StatsLayout layout) {
  json.Key("cameras").BeginArray();
  for (const CameraStat& camera : stats.Cameras) writeCamera(json, camera, layout);
  json.EndArray();
  json.Key("total_cuts").Int(stats.TotalCuts);
  if (layout == LayoutAPI) {
    json.Key("avg_between").String(FormatDuration(stats.AvgBetween));
    // The local clock time drops the date and any fraction (14:05:00 in the test), while the file
    // layout below keeps both, with the zone offset.
    json.Key("session_start").String(LocalClockTime(stats.SessionStart));
    return;
  }
  json.Key("avg_between_cuts_seconds").Double(seconds(stats.AvgBetween));
  json.Key("avg_between_cuts_formatted").String(FormatDuration(stats.AvgBetween));
  json.Key("session_start").String(FormatRFC3339Nano(stats.SessionStart));
  // An empty SavedAt means the snapshot was never saved, so the key is left out entirely rather
  // than written empty.
  if (!stats.SavedAt.empty()) json.Key("saved_at").String(stats.SavedAt);
}

// The result has no final line feed, even when indented.
std::string EncodeStats(const Stats& stats, bool indent) {
  JsonWriter json(indent);
  json.BeginObject();
  WriteStatsFields(json, stats, LayoutFile);
  json.EndObject();
  return json.str();
}

// stats is taken by value, so stamping SavedAt changes only this copy and never the caller's
// snapshot. FileStamp with 'T' gives a stamp such as 2024-03-09T18-30-05, with dashes where a
// clock time would have colons.
Result<std::string> SaveStats(const std::string& outputDir, Stats stats) {
  if (auto r = MakeDirs(outputDir, 0755); !r) return FailWrap("creating output dir", r.error());
  stats.SavedAt = FormatRFC3339(system_clock::now());
  const std::string stamp = FileStamp(system_clock::now(), 'T');
  const std::string data = EncodeStats(stats, true);
  // A second save within the same second (a reset's save, then "s") must not
  // replace the figures saved just before: it gets a numbered name instead.
  for (int n = 1;; ++n) {
    // The first try is stats_<stamp>.json, then stats_<stamp>_2.json, _3 and so on, so a save made
    // in the same second as an existing file gets the next free number.
    std::string name =
        n == 1 ? fmt::format("stats_{}.json", stamp) : fmt::format("stats_{}_{}.json", stamp, n);
    std::string path = JoinPath(outputDir, name);
    // WriteNewFile reports file_exists when the name is taken; that is the only error after which
    // the loop tries again.
    auto r = WriteNewFile(path, data);
    if (r) return path;
    // Any other error ends the save with that error. Reaching n = 1000 also ends the loop, so it
    // cannot run forever.
    if (r.error().Code() != std::errc::file_exists || n >= 1000) {
      return FailWrap("writing stats file", r.error());
    }
  }
}

// Encoding happens before the lock is taken, so the mutex serialises only the write and replace of
// the shared temporary file.
Result<std::string> SaveCurrentStats(const std::string& outputDir, Stats stats) {
  if (auto r = MakeDirs(outputDir, 0755); !r) return FailWrap("creating output dir", r.error());
  stats.SavedAt = FormatRFC3339(system_clock::now());
  const std::string data = EncodeStats(stats, true);
  const std::string path = JoinPath(outputDir, "current.json");
  std::lock_guard lock(currentFileMu);
  // WriteFileAtomic reports through this which step failed. A failure at kReplace gets "replacing
  // stats file"; any other step gets "writing stats file".
  atomicStep failedAt;
  if (auto r = WriteFileAtomic(path, data, 0644, &failedAt); !r) {
    return FailWrap(
        failedAt == atomicStep::kReplace ? "replacing stats file" : "writing stats file",
        r.error());
  }
  return path;
}

}  // namespace cutledger
