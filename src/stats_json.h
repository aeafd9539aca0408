#pragma once
// The statistics as JSON, and the statistics files written from them. Two
// readers rely on their own layout of the same snapshot: the statistics files
// and the dashboard's /api/stats answer; one encoder writes both, so a figure
// is added or changed in one place. The seconds and texts of the durations
// are derived while encoding.

#include <string>

#include "error.h"
#include "json_writer.h"
#include "stats.h"

namespace cutledger {

/// Whose keys, order and time formats the fields follow.
enum StatsLayout : int {
  LayoutFile = 0,  ///< statistics files: seconds and texts, RFC 3339 times, saved_at
  LayoutAPI = 1,   ///< /api/stats: is_live, the session start as a local clock time
};

/// Writes the snapshot's fields into the object `json` has open.
void WriteStatsFields(JsonWriter& json, const Stats& stats, StatsLayout layout);

/// The snapshot as a statistics file's JSON: two-space indented or compact
/// (no line feed).
std::string EncodeStats(const Stats& stats, bool indent);

/// Writes a new stats_<local time>.json into `outputDir`, stamped with the
/// time of saving; returns its path.
Result<std::string> SaveStats(const std::string& outputDir, Stats stats);

/// Replaces current.json in `outputDir`, stamped with the time of saving;
/// returns its path.
Result<std::string> SaveCurrentStats(const std::string& outputDir, Stats stats);

}  // namespace cutledger
