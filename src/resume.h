#pragma once
// Going on with a session a crash cut short. A clean end closes the cut log
// with a last line; a log without it in the output folder is a session that
// was running when the program died. At start it is read back and replayed
// through the tracker's rules, so the cuts and on-air times up to the last
// line are counted again, the time the program was down is on air for
// nobody (and a gap in the log), and the log goes on in the same file.

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "config.h"
#include "cutlog.h"

namespace cutledger {

class Tracker;

/// The counters of a session as its cut log replays them.
struct ReplayedSession {
  struct camera {
    int64_t CutCount = 0;
    Duration OnAir{0};
  };
  /// Every input that was a camera at some change, by ID.
  std::map<int64_t, camera> Cameras;
  int64_t TotalCuts = 0;
  /// A first picture was seen (the tracker was initialised).
  bool Initialized = false;
  /// The first cut's time; meaningful when SessionStarted.
  std::chrono::system_clock::time_point SessionStart{};
  bool SessionStarted = false;
  /// The picture at the last change.
  int64_t LastProgram = 0;
  std::set<int64_t> LastLive;
  /// One camera's time on air without a break, as counted into its OnAir.
  struct stretch {
    int64_t ID = 0;
    std::chrono::system_clock::time_point From, To;
  };
  /// Every stretch counted, in the order they ended (with detail only).
  std::vector<stretch> Stretches;
  /// The time of every cut counted in TotalCuts, in order (with detail only).
  std::vector<std::chrono::system_clock::time_point> CutTimes;
};

/// Counts changes and gaps, fed one at a time in log order, as the tracker
/// counted them live, so that a log of any length is replayed as it is read.
/// A gap ends every on-air stretch at its start; the first change after it
/// puts its cameras on air again and is a cut when it differs from the
/// picture before the gap.
class CutLogReplay {
 public:
  /// With `detail` the replay keeps every stretch and every cut's time
  /// (ReplayedSession::Stretches, CutTimes), which grow with the log; resume
  /// needs only the counters.
  explicit CutLogReplay(bool detail = true) : detail_(detail) {}
  void Add(const CutEvent& event);
  /// The counters, with the cameras still on air counted up to `end`; the
  /// replay is spent.
  ReplayedSession Finish(std::chrono::system_clock::time_point end) &&;

 private:
  void endStretch(int64_t id, std::chrono::system_clock::time_point from,
                  std::chrono::system_clock::time_point to);
  void endStretches(std::chrono::system_clock::time_point at);

  bool detail_;
  ReplayedSession r_;
  std::map<int64_t, std::chrono::system_clock::time_point> liveSince_;
  bool afterGap_ = false;
};

/// Counts `events` (changes and gaps, in order) through a CutLogReplay, with
/// every stretch and cut time; cameras still on air at the end are counted
/// up to `end`.
ReplayedSession ReplayCutLog(const std::vector<CutEvent>& events,
                             std::chrono::system_clock::time_point end);

/// The cut log a start finds: the output folder's most recently written
/// cuts_*.jsonl; empty when there is none.
std::string NewestCutLog(const std::string& outputDir);

/// Before the source is connected: when the newest cut log of the output
/// folder was not closed and no daily reset time of `config` has passed
/// since its last event, the tracker and its cut log go on with that
/// session from `now`. The log is read as a stream and replayed as it is
/// read: memory holds the newest events the cut log keeps (kMaxCutEvents),
/// however long the log. The web server may answer meanwhile; the tracker's
/// version rises once the session is taken. The text for the status line and the log: "Resumed
/// session from 14:05:00 (down 00:00:12)", why a log could not be resumed,
/// or empty when there was nothing to resume. `failed` tells the two apart.
struct ResumeOutcome {
  std::string Message;
  bool Failed = false;
};
ResumeOutcome ResumeAfterCrash(Tracker& tracker, const Config& config, const TimePoint& now);

}  // namespace cutledger
