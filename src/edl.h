#pragma once
// The session's program as a CMX 3600 edit decision list: one event per
// stretch of one program input, source times equal to record times in
// time-of-day timecode, so an editor can rebuild the live cut from the
// recordings of each camera.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cutlog.h"
#include "error.h"
#include "stats.h"

namespace cutledger {

/// A frame rate an EDL can be written at.
struct EdlRate {
  std::string_view name;  ///< as asked for: "29.97"
  int64_t num = 25;       ///< real frames per second as num / den
  int64_t den = 1;
  int nominal = 25;   ///< frames per timecode second
  bool drop = false;  ///< drop-frame timecode (29.97, 59.94)
};

/// The rates offered: 23.976, 24, 25, 29.97, 30, 50, 59.94, 60.
std::optional<EdlRate> ParseEdlRate(std::string_view text);

/// The EDL's default rate, 25 fps.
EdlRate DefaultEdlRate();

/// A frame count as timecode: "01:02:03:04", drop-frame "01:02:03;04".
std::string FormatTimecode(int64_t frames, const EdlRate& rate);

/// A camera name as a reel: at most 8 of A-Z, 0-9 and _ ("Bühne 2" ->
/// "BUEHNE_2"); empty when nothing usable is left.
std::string ReelName(std::string_view name);

/// The session as a CMX 3600 EDL; the stretch still on air ends at `end`.
/// Frames are counted from local midnight of the session's first day, so
/// a session that runs past midnight goes on with 24:00:00:00 and later.
std::string WriteEDL(const CutSession& session, std::chrono::system_clock::time_point end,
                     const EdlRate& rate);

/// Writes the session's EDL at 25 fps beside a statistics file (same name,
/// .edl instead of .json); returns its path.
Result<std::string> SaveEDLBeside(const std::string& statsPath, const CutSession& session,
                                  std::chrono::system_clock::time_point end);

}  // namespace cutledger

namespace cutledger {

/// SaveStats, then the session's EDL beside the new file; the statistics
/// file's path, or the first error.
Result<std::string> SaveStatsWithEDL(const std::string& outputDir, Stats stats,
                                     const CutSession& session);

/// SaveCurrentStats, then current.edl beside current.json.
Result<std::string> SaveCurrentStatsWithEDL(const std::string& outputDir, Stats stats,
                                            const CutSession& session);

}  // namespace cutledger
