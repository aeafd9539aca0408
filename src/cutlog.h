#pragma once
// The cut log: every change of the picture on air, with its time, for the
// edit suite. Events are kept in memory for the session and appended to a
// JSON Lines file as they happen, each line on disk before the next, so a
// crash loses at most the line being written. The tracker only records
// events; a writer thread of the log's own writes them, so counting never
// waits for the disk. What cannot be written is never dropped in silence: a
// gap line says how many events are missing and when, and a clean end writes
// a closing line, so a log without one is a session a crash cut short.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  /// A gap in the record, not a change: from `time` until the next event
  /// nobody is known to be on air (the program was down, or `lost` events
  /// could not be written). `gapEnd` is when the gap was closed.
  bool gap = false;
  int64_t lost = 0;
  std::chrono::system_clock::time_point gapEnd{};

  bool operator==(const CutEvent&) const = default;
};

/// A session's events as the cut log holds them.
struct CutSession {
  /// The time of the session's first event; the zero time before it.
  TimePoint start;
  std::vector<CutEvent> events;
  /// Events of this session before `events[0]`: those no longer held in
  /// memory (the oldest ones), and for a snapshot from an index, those before
  /// it. `dropped + events.size()` counts the session's events so far.
  size_t dropped = 0;
};

/// Events held in memory per session; past it the oldest are dropped from
/// memory (the file keeps every event).
inline constexpr size_t kMaxCutEvents = 50'000;

/// The broken-down time of a calendar date (month 1 to 12) and a time of day,
/// for timegm or mktime (which finds out whether summer time applies).
std::tm CalendarTime(int year, int month, int day, int hour, int minute, int second);

/// A gap entry from `from` to `to` with `lost` events missing.
CutEvent CutGap(std::chrono::system_clock::time_point from,
                std::chrono::system_clock::time_point to, int64_t lost);

/// One event as one line of compact JSON (no line feed); a gap as
/// {"gap":N,"from":...,"to":...}.
std::string EncodeCutEvent(const CutEvent& event);

/// The session as the API answers it: {"session_start": ..., "events": [...]}.
std::string EncodeCutSession(const CutSession& session);

/// The events of a session from an index on (a snapshot taken from it), as
/// the API answers a client that holds the events before it:
/// {"session_start": ..., "first": <index of the first event listed>,
/// "next": <the session's event count>, "events": [...]}.
std::string EncodeCutSessionTail(const CutSession& tail);

/// The times a cut log line may hold: from 2000-01-01 to 2200-01-01 (UTC).
/// A time outside is a damaged line: no show is that old or that far ahead,
/// and spans within it stay far inside what 64-bit nanoseconds hold (they
/// end in 2262), so that no sum or step over a show's times can overflow.
inline constexpr std::chrono::sys_seconds kCutLogEarliest{std::chrono::seconds{946'684'800}};
inline constexpr std::chrono::sys_seconds kCutLogLatest{std::chrono::seconds{7'258'118'400}};

/// An event from one line; an error for a line that is not one.
Result<CutEvent> ParseCutEvent(std::string_view line);

/// The longest line a cut log holds: one event with a few hundred cameras on
/// air. A longer line is a damaged one, and is never held whole.
inline constexpr size_t kMaxCutLogLine = 64 * 1024;

/// What reading a cut log finds besides its events.
struct CutLogEnd {
  /// The session ended cleanly: its last line is the closing line.
  bool closed = false;
  /// When it was closed (the closing line's time), when `closed`.
  std::chrono::system_clock::time_point closedAt{};
  /// Bytes of the whole lines read (a torn last line is not counted).
  size_t size = 0;
  /// Events and gaps read.
  size_t events = 0;
};

/// Reads a cut log's lines as they come, in pieces of any size, with no
/// more than one line (at most kMaxCutLogLine) in memory, and hands each
/// event or gap on as soon as its line is whole. A damaged line (no event,
/// no closing line, too long) is an error naming `name`:line, unless it
/// turns out to be the last one (a crash while it was written): then it is
/// skipped.
class CutLogReader {
 public:
  /// `each` takes the events in file order.
  CutLogReader(std::string name, std::function<void(CutEvent&&)> each);
  /// The next bytes of the file; false once a damaged line ended the read
  /// (Finish says why), so that the rest need not be read.
  bool Feed(std::string_view bytes);
  /// After the last bytes: what was found, or the damaged line's error.
  Result<CutLogEnd> Finish();

 private:
  void endLine();

  std::string name_;
  std::function<void(CutEvent&&)> each_;
  std::string line_;
  bool tooLong_ = false;          // the line grew past kMaxCutLogLine: only its end is looked for
  size_t read_ = 0;               // bytes fed so far
  int number_ = 1;                // of the line being read
  std::optional<Error> damaged_;  // a damaged line, an error once anything follows it
  bool failed_ = false;
  CutLogEnd end_;
};

/// Reads the cut log file `path` through a buffer of a fixed size
/// (CutLogReader), handing each event to `each`.
Result<CutLogEnd> ReadCutLogStream(const std::string& path,
                                   const std::function<void(CutEvent&&)>& each);

/// A cut log file as read back.
struct CutLogContents {
  /// Events and gaps in file order.
  std::vector<CutEvent> events;
  /// The session ended cleanly: its last line is the closing line.
  bool closed = false;
  /// When it was closed (the closing line's time), when `closed`.
  std::chrono::system_clock::time_point closedAt{};
  /// Bytes of the whole lines read (a torn last line is not counted).
  size_t size = 0;
};

/// A cut log file with all its events in memory (for the report). A torn
/// last line (a crash while it was written) is skipped; any other bad line
/// is an error naming its number.
Result<CutLogContents> ReadCutLogFile(const std::string& path);

/// The events and gaps of a cut log file (ReadCutLogFile).
Result<std::vector<CutEvent>> ReadCutLog(const std::string& path);

/// The file name of a session: cuts_2006-01-02_15-04-05 plus `extension`.
std::string CutLogName(const TimePoint& sessionStart, std::string_view extension);

/// What the problem list calls a failed write or sync of the cut log.
inline constexpr std::string_view kCutLogStep = "writing cut log";

/// How often the writer retries after a failure, and marks the open file as
/// written to (its modification time) so that a crash's time can be told.
inline constexpr std::chrono::seconds kCutLogBeat{1};

/// The session's cut events, in memory and in <output dir>/cuts_<start>.jsonl.
class CutLog {
 public:
  /// Files go to `outputDir`; at most `maxEvents` events are held in memory
  /// and at most as many lines wait for the file.
  explicit CutLog(std::string outputDir, size_t maxEvents = kMaxCutEvents);
  /// Stops the writer (lines still waiting stay unwritten: see WritePending).
  ~CutLog();
  CutLog(const CutLog&) = delete;
  CutLog& operator=(const CutLog&) = delete;

  /// Starts the writer thread: from now on every recorded line is written
  /// without a call to WritePending, failures are retried every kCutLogBeat
  /// and reported to the problem list (kCutLogStep).
  void StartWriter();
  /// Adds an event; the first one after construction or Reset begins a
  /// session (and its file). No file I/O. While kMaxCutEvents lines wait
  /// for the file, further events are counted for a gap line instead.
  void Record(CutEvent event);
  /// Adds a gap to the session (the time the program was down).
  void RecordGap(CutEvent gap);
  /// Ends the session cleanly (its closing line follows its last line): the
  /// next event begins a new one in a new file.
  void Reset();
  /// Ends the session cleanly at the end of the program: its closing line
  /// follows; the session stays in memory, and nothing recorded later is kept.
  void Close();
  /// Goes on with the session of the cut log `path` (begun at `start`, its
  /// whole lines `size` bytes long): `tail` holds its newest events (of
  /// them, the newest the memory bound allows are kept) and `before` counts
  /// those before them; new lines are appended after the last whole line.
  Result<void> Continue(const std::string& path, size_t size, std::deque<CutEvent> tail,
                        size_t before, const TimePoint& start);
  /// Appends the lines recorded but not yet written, in order, each synced
  /// to disk before the next. A failed write or sync leaves the file as it
  /// was and the line waiting for the next call.
  Result<void> WritePending();
  /// The current session; from `first` on (an index counted from the
  /// session's first event, those no longer in memory included), its events
  /// from there: none when `first` is past the last one.
  CutSession Snapshot(size_t first = 0) const;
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
  void pushLocked(std::string text, bool first);
  void pushGapLocked();
  void endSessionLocked();
  Result<void> openFile(const TimePoint& sessionStart, const std::string& dir);
  Result<void> append(const std::string& text);
  void writeEvery(std::stop_token stop);
  void markAlive();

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
  bool closed_ = false;  // Close was called: nothing more for the files
  // Events that found the queue full, for the gap line written once the
  // queue has room again.
  int64_t lost_ = 0;
  std::chrono::system_clock::time_point lostFrom_, lostTo_;
  std::condition_variable_any wake_;  // with mu_: lines wait

  std::mutex fileMu_;  // taken before mu_; guards the file fields
  int fd_ = -1;
  long long size_ = 0;
  std::string path_;  // also read under mu_

  std::jthread writer_;  // last: stopped before the rest goes away
};

}  // namespace cutledger
