#pragma once
// A show's figures as the after-show report shows them: per camera its cuts,
// on-air time and share with the figures of its shots (each stretch on air
// without a break), the stretches themselves for the timeline, the mixes, and
// the cutting rhythm. Pure functions of a session's cut log; the counting
// rules are the tracker's, as the log's replay (resume.h) applies them.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "cutlog.h"
#include "stats.h"

namespace cutledger {

/// The lengths of a camera's shots, summed up.
struct ShotFigures {
  int64_t Count = 0;
  Duration Average{0};
  Duration Longest{0};
  Duration Shortest{0};
  /// The middle length; for an even count the mean of the two middle ones.
  Duration Median{0};
};

/// The figures of `lengths` (in any order); all zero when there are none.
ShotFigures ShotFiguresOf(std::vector<Duration> lengths);

/// A stretch of time within the show.
struct ShowSpan {
  std::chrono::system_clock::time_point From, To;
};

/// One camera's row.
struct CameraFigures {
  int64_t ID = 0;
  std::string Name;
  int64_t Cuts = 0;
  Duration OnAir{0};
  /// Of the show's length, 0 to 100.
  double Share = 0;
  ShotFigures Shots;
  /// Its stretches on air within the show, in time order.
  std::vector<ShowSpan> OnAirSpans;
};

/// Cuts per minute over the show, in buckets of equal width from its start.
struct CutRhythm {
  Duration Width{0};
  struct bucket {
    std::chrono::system_clock::time_point From, To;
    int64_t Cuts = 0;
    /// Cuts over the bucket's own length, in minutes.
    double PerMinute = 0;
  };
  std::vector<bucket> Buckets;
};

/// The buckets for `cuts` (times, in order) between `from` and `to`: the
/// width is the smallest of 1, 2, 5, 10, 15, 30, 60, 120 minutes (and
/// doublings beyond) that leaves at most `maxBuckets` buckets. A last bucket
/// shorter than half the width joins the one before, so that a few seconds
/// at the end never show as a burst. Empty when `to` is not after `from`.
CutRhythm CutRhythmOf(const std::vector<std::chrono::system_clock::time_point>& cuts,
                      std::chrono::system_clock::time_point from,
                      std::chrono::system_clock::time_point to, size_t maxBuckets = 120);

/// A whole show.
struct ShowFigures {
  /// What the show is called in the report: the cut log's name.
  std::string Title;
  /// From the first cut (the session's start) to the end; Started is false
  /// while there was no cut.
  bool Started = false;
  std::chrono::system_clock::time_point Start, End;
  Duration Length{0};
  int64_t TotalCuts = 0;
  Duration AvgBetween{0};
  std::vector<CameraFigures> Cameras;
  /// The transitions: from the first change of a mix to the one that ended it.
  std::vector<ShowSpan> Mixes;
  /// Where the log knows nothing (the program was down, lines were lost).
  std::vector<ShowSpan> Gaps;
  CutRhythm Rhythm;
  /// The log was not closed (a crash ended the show): it ends at its last line.
  bool Unclosed = false;
  /// The oldest events were no longer held in memory: shots, timeline and
  /// rhythm begin with the first one kept.
  size_t Dropped = 0;
};

/// The figures of a running program's save: cuts, on-air times, shares and
/// totals as `stats` counted them (the statistics file beside the report
/// holds the same), shots, timeline and rhythm from `session`, which ends at
/// `end`. The cameras are those of `stats`, in its order.
ShowFigures ShowFiguresOf(const Stats& stats, const CutSession& session,
                          std::chrono::system_clock::time_point end);

/// The figures of a saved cut log: everything from its events, counted as
/// the tracker counted them. It ends at its closing line, or at its last line
/// when it has none. The cameras are every input that was on air, by ID.
ShowFigures ShowFiguresOfLog(const CutLogContents& log, std::string title);

}  // namespace cutledger
