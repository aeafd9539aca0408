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

/// Fills the derived fields (seconds, formatted texts, SavedAt = now).
void prepareForExport(Stats& stats);

/// Writes a new stats_<local time>.json into `outputDir`; returns its path.
Result<std::string> SaveStats(const std::string& outputDir, Stats stats);

/// Replaces current.json in `outputDir`; returns its path.
Result<std::string> SaveCurrentStats(const std::string& outputDir, Stats stats);

}  // namespace cutledger
