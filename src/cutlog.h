#pragma once
// The cut log: every change of the picture on air, with its time, for the
// edit suite. Events are kept in memory for the session and appended to a
// JSON Lines file as they happen, so a crash loses at most the line being
// written. The tracker records events under its own lock; the file is written
// afterwards, outside that lock, by WritePending.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "error.h"

namespace cutledger {

/// One change of the live set or of the program input.
struct CutEvent {
  std::chrono::system_clock::time_point time;
  /// The configured inputs on air after the change, ascending.
  std::vector<int64_t> live;
  int64_t program = 0;
  /// The names of `live`, in the same order.
  std::vector<std::string> cameras;
  /// A transition was running (or ended with this change): "mix", else "cut".
  bool mix = false;

  bool operator==(const CutEvent&) const = default;
};

/// A session's events as the cut log holds them.
struct CutSession {
  /// The time of the session's first event; the zero time before it.
  TimePoint start;
  std::vector<CutEvent> events;
  /// Events of this session no longer held in memory (the oldest ones).
  size_t dropped = 0;
};

/// Events held in memory per session; past it the oldest are dropped from
/// memory (the file keeps every event).
inline constexpr size_t kMaxCutEvents = 50'000;

/// The broken-down time of a calendar date (month 1 to 12) and a time of day,
/// for timegm or mktime (which finds out whether summer time applies).
std::tm CalendarTime(int year, int month, int day, int hour, int minute, int second);

/// One event as one line of compact JSON (no line feed).
std::string EncodeCutEvent(const CutEvent& event);

/// The session as the API answers it: {"session_start": ..., "events": [...]}.
std::string EncodeCutSession(const CutSession& session);

/// An event from one line; an error for a line that is not one.
Result<CutEvent> ParseCutEvent(std::string_view line);

/// Every event of a cut log file. A torn last line (a crash while it was
/// written) is skipped; any other bad line is an error naming its number.
Result<std::vector<CutEvent>> ReadCutLog(const std::string& path);

/// The file name of a session: cuts_2006-01-02_15-04-05 plus `extension`.
std::string CutLogName(const TimePoint& sessionStart, std::string_view extension);

/// The session's cut events, in memory and in <output dir>/cuts_<start>.jsonl.
class CutLog {
 public:
  /// Files go to `outputDir`; at most `maxEvents` events are held in memory
  /// and at most as many lines wait for the file.
  explicit CutLog(std::string outputDir, size_t maxEvents = kMaxCutEvents);
  ~CutLog();
  CutLog(const CutLog&) = delete;
  CutLog& operator=(const CutLog&) = delete;

  /// Adds an event; the first one after construction or Reset begins a
  /// session (and its file). No file I/O.
  void Record(CutEvent event);
  /// Ends the session: the next event begins a new one in a new file.
  void Reset();
  /// Appends the events recorded but not yet written, in order. A failed
  /// write leaves the file as it was and the event waiting for the next call.
  Result<void> WritePending();
  /// The current session.
  CutSession Snapshot() const;
  /// The folder for the files of sessions that begin from now on.
  void SetOutputDir(std::string outputDir);
  /// The file of the current session; empty before its first write.
  std::string Path() const;

 private:
  struct pendingLine {
    uint64_t seq;
    bool newFile;  // the first line of a session
    TimePoint sessionStart;
    std::string text;
  };
  Result<void> openFile(const TimePoint& sessionStart, const std::string& dir);
  Result<void> append(const std::string& text);

  mutable std::mutex mu_;  // guards everything up to the file fields
  std::string outputDir_;
  const size_t maxEvents_;
  bool sessionOpen_ = false;
  TimePoint start_;
  std::deque<CutEvent> events_;
  size_t dropped_ = 0;
  std::deque<pendingLine> pending_;
  uint64_t nextSeq_ = 0;
  bool carryNewFile_ = false;

  std::mutex fileMu_;  // taken before mu_; guards the file fields
  int fd_ = -1;
  long long size_ = 0;
  std::string path_;  // also read under mu_
};

}  // namespace cutledger
