#pragma once
// Statistics snapshots: the figures as the tracker hands them out. Their
// files and the JSON of them are stats_json's.

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"

namespace cutledger {

/// One camera's row of a snapshot.
struct CameraStat {
  int64_t ID = 0;
  std::string Name;
  Duration OnAirDuration{0};
  int64_t CutCount = 0;
  bool IsLive = false;
  double OnAirPercentage = 0;
};

/// A statistics snapshot; owned by whoever asked for it.
struct Stats {
  std::vector<CameraStat> Cameras;
  int64_t TotalCuts = 0;
  Duration AvgBetween{0};
  TimePoint SessionStart;
  /// When the snapshot was saved (RFC 3339); empty while it was not.
  std::string SavedAt;
  /// Tally information was arriving when the snapshot was taken.
  bool Connected = false;
};

}  // namespace cutledger
