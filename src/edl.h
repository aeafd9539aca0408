#pragma once
// The session's program as CMX 3600 edit decision lists: one event per
// stretch of one program input, source times equal to record times in
// time-of-day timecode, so an editor can rebuild the live cut from the
// recordings of each camera. The stretches themselves (ProgramShots) and the
// reels are shared with the multi-track timelines of timeline.h.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "cutlog.h"
#include "error.h"
#include "stats_json.h"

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

/// Frames from 00:00:00:00 to the next 00:00:00:00 (timecode labels of a day).
int64_t FramesPerDay(const EdlRate& rate);

/// A camera name as a reel: at most 8 of A-Z, 0-9 and _ ("Bühne 2" ->
/// "BUEHNE_2"); empty when nothing usable is left.
std::string ReelName(std::string_view name);

/// One stretch of one program input, in frames counted from local midnight
/// of the session's first day.
struct ProgramShot {
  int64_t input = 0;
  std::string name;     ///< the camera's name on air, or "input <n>"
  bool camera = false;  ///< `name` is a configured camera's
  int64_t in = 0;       ///< its first frame: where the mix into it began
  int64_t cut = 0;      ///< where the program changed; after `in` for a mix
  int64_t out = 0;      ///< the frame after its last
  /// How far the wall clock stepped back just before it; its times were held
  /// until the clock caught up, so that they never run backwards.
  std::chrono::nanoseconds clockStep{0};
  /// A gap in the log: nothing is known on air (no input, no name); `lost`
  /// events could not be written.
  bool gap = false;
  int64_t lost = 0;
};

/// The session's program as shots that follow each other without a hole (a
/// gap in the log is a shot marked `gap`); the one still on air ends at `end`. Changes within one
/// frame leave only the last; a shot never starts before the one before it.
std::vector<ProgramShot> ProgramShots(const CutSession& session,
                                      std::chrono::system_clock::time_point end,
                                      const EdlRate& rate);

/// One reel per input number, unique among them: the camera's reel name
/// (`cameras` first, then the names on air), "NAME_<input>" where names would
/// share a reel, "IN<input>" where no name gives one (an input without a
/// camera), "AX" where even that does not fit in 8 characters.
std::map<int64_t, std::string> AssignReels(const std::vector<CameraConfig>& cameras,
                                           const std::vector<ProgramShot>& shots);

/// Events a CMX 3600 list can number.
inline constexpr int kMaxEdlEvents = 999;
/// The longest dissolve a CMX 3600 list writes, in frames.
inline constexpr int64_t kMaxEdlDissolve = 255;

/// The session as CMX 3600 lists, each complete with its title: a new list
/// after 999 events and at every midnight, so timecode stays within a day. A
/// shot (or gap) across several midnights is written in the list of the day
/// it begins and in that of the day it ends, each with a note that it goes on
/// through the whole days between: the number of lists follows the shots,
/// not the calendar. Always at least one (the header alone before the first
/// event).
std::vector<std::string> WriteEDLParts(const CutSession& session,
                                       const std::vector<CameraConfig>& cameras,
                                       std::chrono::system_clock::time_point end,
                                       const EdlRate& rate);

/// The file name of part `part` (from 1) of `count`: `base` + ".edl" for the
/// first, `base` + "_part<n>.edl" for the others.
std::string EdlPartName(std::string_view base, size_t part);

/// Writes the session's exports beside a statistics file (same name without
/// .json): the EDL parts at 25 fps (.edl, _part2.edl, ...), the FCP 7 XML
/// (.xml) and the OpenTimelineIO timeline (.otio), with the cameras of
/// `cameras`; returns the first EDL's path.
Result<std::string> SaveEDLBeside(const std::string& statsPath, const CutSession& session,
                                  const std::vector<CameraConfig>& cameras,
                                  std::chrono::system_clock::time_point end);

/// SaveStats, then the session's exports beside the new file (the cameras
/// of the statistics get the timeline tracks) and its report (report.h, .html);
/// the statistics file's path, or the first error.
Result<std::string> SaveStatsWithEDL(const std::string& outputDir, Stats stats,
                                     const CutSession& session);

/// SaveCurrentStats, then current.edl (and its parts), current.xml,
/// current.otio and current.html beside current.json.
Result<std::string> SaveCurrentStatsWithEDL(const std::string& outputDir, Stats stats,
                                            const CutSession& session);

}  // namespace cutledger
