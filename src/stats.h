#pragma once
// Statistics snapshots and the statistics files written from them.

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "error.h"

namespace cutledger {

/// One camera's row of a snapshot.
struct CameraStat {
  int64_t ID = 0;
  std::string Name;
  Duration OnAirDuration{0};
  double OnAirSeconds = 0;
  std::string OnAirFormatted;
  int64_t CutCount = 0;
  bool IsLive = false;
  double OnAirPercentage = 0;
};

/// A statistics snapshot; owned by whoever asked for it.
struct Stats {
  std::vector<CameraStat> Cameras;
  int64_t TotalCuts = 0;
  Duration AvgBetween{0};
  double AvgBetweenSec = 0;
  std::string AvgFormatted;
  TimePoint SessionStart;
  std::string SavedAt;
};

/// "%02d:%02d:%02d" of whole hours, minutes and seconds; cut, not rounded.
std::string formatDuration(Duration d);

/// Fills the derived fields (seconds, formatted texts, SavedAt = now).
void prepareForExport(Stats& stats);

/// RFC 3339 in local time with nanoseconds when non-zero; zero time as
/// 0001-01-01T00:00:00Z.
std::string FormatRFC3339Nano(const TimePoint& t);

/// RFC 3339 in local time, whole seconds.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

/// RFC 3339 in local time with exactly three digits of milliseconds.
std::string FormatRFC3339Milli(std::chrono::system_clock::time_point t);

/// The local time as it appears in file names: 2006-01-02_15-04-05.
std::string FileStamp(std::chrono::system_clock::time_point t);

/// The snapshot as JSON: two-space indented (files) or compact (API, no line feed).
std::string EncodeStats(const Stats& stats, bool indent);

/// Writes a new stats_<local time>.json into `outputDir`; returns its path.
Result<std::string> SaveStats(const std::string& outputDir, Stats stats);

/// Replaces current.json in `outputDir`; returns its path.
Result<std::string> SaveCurrentStats(const std::string& outputDir, Stats stats);

}  // namespace cutledger
