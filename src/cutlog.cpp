#include "cutlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <nlohmann/json.hpp>

#include "files.h"
#include "json_reader.h"
#include "json_writer.h"
#include "problems.h"
#include "stats.h"

namespace cutledger {
namespace {

using namespace std::chrono;

// Digits only, exactly `width` of them, at `at` in `text`; -1 when not.
int digitsAt(std::string_view text, size_t at, size_t width) {
  if (at + width > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Reads "2006-01-02T15:04:05.000+01:00" (or "...Z"; one to nine fraction
// digits) as written by FormatRFC3339Milli. Every field is checked: a line
// is taken whole or found damaged, never read as some other time.
Result<system_clock::time_point> parseRFC3339(std::string_view text) {
  // A damaged line may hold anything: its error shows the beginning.
  const std::string_view shown = text.substr(0, 40);
  auto bad = [&] { return Fail("bad time {}", shown); };
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return bad();
  }
  const int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
  const int hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2);
  const int second = digitsAt(text, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60) {
    return bad();
  }
  std::string_view rest = text.substr(19);
  nanoseconds fraction{0};
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    int64_t scale = 100'000'000;
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      if (digits < 9) fraction += nanoseconds((rest[digits] - '0') * scale);
      scale /= 10;
      ++digits;
    }
    if (digits == 0 || digits > 9) return bad();
    rest.remove_prefix(digits);
  }
  long offset = 0;
  if (rest != "Z") {
    const int oh = digitsAt(rest, 1, 2), om = digitsAt(rest, 4, 2);
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' || oh < 0 ||
        oh > 23 || om < 0 || om > 59) {
      return bad();
    }
    offset = (rest[0] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
  }
  // The year is checked before anything is converted, the instant after the
  // offset is applied: neither step can leave what the arithmetic holds.
  if (year < 1999 || year > 2200) return Fail("time {} is outside 2000 to 2200", shown);
  std::tm tm = CalendarTime(year, month, day, hour, minute, second);
  const sys_seconds utc{seconds{timegm(&tm) - offset}};
  if (utc < kCutLogEarliest || utc >= kCutLogLatest) {
    return Fail("time {} is outside 2000 to 2200", shown);
  }
  return utc + duration_cast<system_clock::duration>(fraction);
}

void writeEvent(JsonWriter& w, const CutEvent& event) {
  if (event.gap) {
    w.BeginObject().Key("gap").Int(event.lost).Key("from").String(FormatRFC3339Milli(event.time));
    w.Key("to").String(FormatRFC3339Milli(event.gapEnd)).EndObject();
    return;
  }
  w.BeginObject().Key("time").String(FormatRFC3339Milli(event.time));
  w.Key("live").BeginArray();
  for (int64_t id : event.live) w.Int(id);
  w.EndArray().Key("program").Int(event.program);
  w.Key("cameras").BeginArray();
  for (const auto& name : event.cameras) w.String(name);
  w.EndArray().Key("transition").String(event.mix ? "mix" : "cut");
  w.EndObject();
}

void writeSessionStart(JsonWriter& w, const TimePoint& start) {
  w.Key("session_start");
  w.String(start.IsZero() ? FormatRFC3339Nano(start) : FormatRFC3339Milli(start.wall));
}

}  // namespace

std::tm CalendarTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return tm;
}

std::string EncodeCutEvent(const CutEvent& event) {
  JsonWriter w(false);
  writeEvent(w, event);
  return w.str();
}

std::string EncodeCutSession(const CutSession& session) {
  JsonWriter w(false);
  w.BeginObject();
  writeSessionStart(w, session.start);
  w.Key("events").BeginArray();
  for (const auto& event : session.events) writeEvent(w, event);
  w.EndArray().EndObject();
  return w.str();
}

std::string EncodeCutSessionTail(const CutSession& tail) {
  JsonWriter w(false);
  w.BeginObject();
  writeSessionStart(w, tail.start);
  w.Key("first").Int(static_cast<int64_t>(tail.dropped));
  w.Key("next").Int(static_cast<int64_t>(tail.dropped + tail.events.size()));
  w.Key("events").BeginArray();
  for (const auto& event : tail.events) writeEvent(w, event);
  w.EndArray().EndObject();
  return w.str();
}

namespace {

Result<system_clock::time_point> timeAt(const nlohmann::json& j, const char* key) {
  return parseRFC3339(j.at(key).get_ref<const std::string&>());
}

// A whole number within int64_t: a fraction or a number beyond it is no
// input number, no count.
Result<int64_t> wholeNumber(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t{INT64_MAX}) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  return Fail("not a whole number of 64 bits");
}

// An event from a parsed line; throws nlohmann's exceptions for a missing
// field or one that is not text or an array where it should be.
Result<CutEvent> eventFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("not an object");
  if (j.contains("gap")) {
    auto from = timeAt(j, "from");
    if (!from) return std::unexpected(from.error());
    auto to = timeAt(j, "to");
    if (!to) return std::unexpected(to.error());
    auto lost = wholeNumber(j.at("gap"));
    if (!lost) return std::unexpected(lost.error());
    return CutGap(*from, *to, *lost);
  }
  CutEvent event;
  auto time = timeAt(j, "time");
  if (!time) return std::unexpected(time.error());
  event.time = *time;
  const auto& live = j.at("live");
  if (!live.is_array()) return Fail("live is no array");
  for (const auto& id : live) {
    auto n = wholeNumber(id);
    if (!n) return std::unexpected(n.error());
    event.live.push_back(*n);
  }
  auto program = wholeNumber(j.at("program"));
  if (!program) return std::unexpected(program.error());
  event.program = *program;
  event.cameras = j.at("cameras").get<std::vector<std::string>>();
  const auto& transition = j.at("transition").get_ref<const std::string&>();
  if (transition != "cut" && transition != "mix") return Fail("bad transition {}", transition);
  event.mix = transition == "mix";
  return event;
}

// One line of a cut log: an event, the closing line (with its time, or the
// zero time when that does not read: it still closes the session), or why
// it is neither.
struct parsedLine {
  Result<CutEvent> event = Fail("empty line");
  bool closing = false;
  system_clock::time_point closedAt{};
};

parsedLine parseLine(std::string_view line) {
  parsedLine parsed;
  const nlohmann::json j = ParseBoundedJson(line);
  if (j.is_discarded()) {
    parsed.event = Fail("not a JSON line nested at most {} levels", kMaxJsonDepth);
    return parsed;
  }
  try {
    parsed.closing = j.is_object() && j.contains("closed");
    if (parsed.closing) {
      parsed.closedAt = timeAt(j, "closed").value_or(system_clock::time_point{});
    } else {
      parsed.event = eventFromJson(j);
    }
  } catch (const nlohmann::json::exception& e) {
    parsed.event = Fail("{}", e.what());
  }
  return parsed;
}

// The line that ends a session cleanly.
std::string closingLine(system_clock::time_point at) {
  JsonWriter w(false);
  w.BeginObject().Key("closed").String(FormatRFC3339Milli(at)).EndObject();
  return w.str();
}

}  // namespace

CutEvent CutGap(system_clock::time_point from, system_clock::time_point to, int64_t lost) {
  CutEvent gap;
  gap.time = from;
  gap.gap = true;
  gap.lost = lost;
  gap.gapEnd = to;
  return gap;
}

Result<CutEvent> ParseCutEvent(std::string_view line) {
  parsedLine parsed = parseLine(line);
  if (parsed.closing) return Fail("a closing line, no event");
  return std::move(parsed.event);
}

CutLogReader::CutLogReader(std::string name, std::function<void(CutEvent&&)> each)
    : name_(std::move(name)), each_(std::move(each)) {}

bool CutLogReader::Feed(std::string_view bytes) {
  while (!bytes.empty() && !failed_) {
    // Anything after a damaged line makes it one in the middle of the log.
    if (damaged_) {
      failed_ = true;
      break;
    }
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!tooLong_ && line_.size() + piece.size() > kMaxCutLogLine) {
      tooLong_ = true;
      line_.clear();
      line_.shrink_to_fit();
    }
    if (!tooLong_) line_.append(piece);
    const size_t used = end == std::string_view::npos ? bytes.size() : end + 1;
    read_ += used;
    bytes.remove_prefix(used);
    if (end != std::string_view::npos) endLine();
  }
  return !failed_;
}

// The line is whole (its line feed read, or the file ended after it).
void CutLogReader::endLine() {
  parsedLine parsed;
  if (tooLong_) {
    parsed.event = Fail("line longer than {} bytes", kMaxCutLogLine);
  } else {
    parsed = parseLine(line_);
  }
  if (parsed.closing || parsed.event) {
    if (parsed.event) {
      ++end_.events;
      each_(std::move(*parsed.event));
    }
    end_.closed = parsed.closing;
    end_.closedAt = parsed.closedAt;
    end_.size = read_;
  } else {
    damaged_ = Wrap(fmt::format("{}:{}", name_, number_), parsed.event.error());
  }
  line_.clear();
  // A long line's buffer is not kept for the short ones after it.
  if (line_.capacity() > 4096) line_.shrink_to_fit();
  tooLong_ = false;
  ++number_;
}

Result<CutLogEnd> CutLogReader::Finish() {
  // A last line without its line feed: whole if it reads, torn if not.
  if (!failed_ && !damaged_ && (!line_.empty() || tooLong_)) endLine();
  if (failed_) return std::unexpected(*damaged_);
  return end_;
}

Result<CutLogEnd> ReadCutLogStream(const std::string& path,
                                   const std::function<void(CutEvent&&)>& each) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open " + path, errno));
  CutLogReader reader(path, each);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return std::unexpected(SystemError("read " + path, err));
    }
    if (n == 0 || !reader.Feed({buffer.data(), static_cast<size_t>(n)})) break;
  }
  close(fd);
  return reader.Finish();
}

Result<CutLogContents> ReadCutLogFile(const std::string& path) {
  CutLogContents contents;
  auto end = ReadCutLogStream(path, [&](CutEvent&& e) { contents.events.push_back(std::move(e)); });
  if (!end) return std::unexpected(end.error());
  contents.closed = end->closed;
  contents.closedAt = end->closedAt;
  contents.size = end->size;
  return contents;
}

Result<std::vector<CutEvent>> ReadCutLog(const std::string& path) {
  auto contents = ReadCutLogFile(path);
  if (!contents) return std::unexpected(contents.error());
  return std::move(contents->events);
}

std::string CutLogName(const TimePoint& sessionStart, std::string_view extension) {
  std::string stamp = sessionStart.IsZero() ? "0001-01-01_00-00-00" : FileStamp(sessionStart.wall);
  return fmt::format("cuts_{}{}", stamp, extension);
}

CutLog::CutLog(std::string outputDir, size_t maxEvents)
    : outputDir_(std::move(outputDir)), maxEvents_(maxEvents) {}

CutLog::~CutLog() {
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) close(fd_);
}

void CutLog::StartWriter() {
  writer_ = std::jthread([this](std::stop_token stop) { writeEvery(stop); });
}

void CutLog::writeEvery(std::stop_token stop) {
  bool failing = false;
  auto nextBeat = steady_clock::now();
  for (;;) {
    bool work;
    {
      std::unique_lock lock(mu_);
      // After a failure the next attempt waits a beat: a failing disk is
      // not hammered with one attempt per event.
      wake_.wait_for(lock, stop, kCutLogBeat,
                     [&] { return !failing && (!pending_.empty() || lost_ > 0); });
      if (stop.stop_requested()) return;
      work = !pending_.empty() || lost_ > 0;
    }
    if (work) {
      auto written = WritePending();
      ReportStep(kCutLogStep, written);
      failing = !written;
    }
    if (steady_clock::now() >= nextBeat) {
      markAlive();
      nextBeat = steady_clock::now() + kCutLogBeat;
    }
  }
}

// The file's modification time says when the program last ran: after a crash
// it is where the time the program was down begins.
void CutLog::markAlive() {
  std::lock_guard fileLock(fileMu_);
  if (fd_ >= 0) (void)futimens(fd_, nullptr);
}

void CutLog::pushLocked(std::string text, bool first) {
  pending_.push_back({nextSeq_++, first || carryNewFile_, start_, std::move(text)});
  carryNewFile_ = false;
  wake_.notify_all();
}

void CutLog::pushGapLocked() {
  if (lost_ == 0) return;
  pushLocked(EncodeCutEvent(CutGap(lostFrom_, lostTo_, lost_)), false);
  lost_ = 0;
}

void CutLog::Record(CutEvent event) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  bool first = !sessionOpen_;
  if (first) {
    sessionOpen_ = true;
    start_ = {event.time, steady_clock::now(), true};
    events_.clear();
    dropped_ = 0;
  }
  // A disk that keeps failing must not grow the queue without end: events
  // beyond the bound are counted for a gap line (memory still holds them).
  if (pending_.size() >= maxEvents_) {
    if (lost_++ == 0) lostFrom_ = event.time;
    lostTo_ = event.time;
    carryNewFile_ = carryNewFile_ || first;
  } else {
    pushGapLocked();
    pushLocked(EncodeCutEvent(event), first);
  }
  events_.push_back(std::move(event));
  if (events_.size() > maxEvents_) {
    events_.pop_front();
    ++dropped_;
  }
}

void CutLog::RecordGap(CutEvent gap) {
  std::lock_guard lock(mu_);
  if (closed_ || !sessionOpen_) return;
  pushGapLocked();
  pushLocked(EncodeCutEvent(gap), false);
  events_.push_back(std::move(gap));
  if (events_.size() > maxEvents_) {
    events_.pop_front();
    ++dropped_;
  }
}

void CutLog::endSessionLocked() {
  if (!sessionOpen_) return;
  // The gap and the closing line belong to the session that ends, even
  // beyond the queue's bound (at most these two lines).
  pushGapLocked();
  pushLocked(closingLine(system_clock::now()), false);
  sessionOpen_ = false;
}

void CutLog::Reset() {
  std::lock_guard lock(mu_);
  endSessionLocked();
  start_ = {};
  events_.clear();
  dropped_ = 0;
}

void CutLog::Close() {
  std::lock_guard lock(mu_);
  endSessionLocked();  // the session stays in memory for the last saves
  closed_ = true;
}

Result<void> CutLog::Continue(const std::string& path, size_t size, std::deque<CutEvent> tail,
                              size_t before, const TimePoint& start) {
  std::lock_guard fileLock(fileMu_);
  const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open " + path, errno));
  // A torn last line is cut off; a whole one without its line feed gets it.
  off_t whole = static_cast<off_t>(size);
  char lastByte = '\n';
  Result<void> r;
  if (ftruncate(fd, whole) != 0) r = std::unexpected(SystemError("truncate " + path, errno));
  if (r && whole > 0 && pread(fd, &lastByte, 1, whole - 1) != 1) lastByte = '\n';
  if (r && lastByte != '\n') {
    r = WriteAll(fd, "\n", path);
    ++whole;
  }
  if (r && fdatasync(fd) != 0) r = std::unexpected(SystemError("sync " + path, errno));
  if (!r) {
    close(fd);
    return r;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  size_ = whole;
  while (tail.size() > maxEvents_) {
    tail.pop_front();
    ++before;
  }
  std::lock_guard lock(mu_);
  path_ = path;
  sessionOpen_ = true;
  start_ = start;
  events_ = std::move(tail);
  dropped_ = before;
  carryNewFile_ = false;
  return {};
}

Result<void> CutLog::WritePending() {
  std::lock_guard fileLock(fileMu_);
  for (;;) {
    pendingLine line;
    std::string dir;
    {
      std::lock_guard lock(mu_);
      // The queue has room again: the events it had to turn away are
      // accounted for before anything newer.
      if (pending_.empty()) pushGapLocked();
      if (pending_.empty()) return {};
      line = pending_.front();
      dir = outputDir_;
    }
    if (line.newFile) {
      if (auto r = openFile(line.sessionStart, dir); !r) return r;
      std::lock_guard lock(mu_);
      if (!pending_.empty() && pending_.front().seq == line.seq) pending_.front().newFile = false;
    }
    if (auto r = append(line.text); !r) return r;
    std::lock_guard lock(mu_);
    if (!pending_.empty() && pending_.front().seq == line.seq) pending_.pop_front();
  }
}

Result<void> CutLog::openFile(const TimePoint& sessionStart, const std::string& dir) {
  if (auto r = MakeDirs(dir, 0755); !r) return FailWrap("creating output dir", r.error());
  // Two sessions begun within one second (a reset right after a cut) get
  // numbered names rather than sharing a file.
  for (int n = 1;; ++n) {
    std::string name = CutLogName(sessionStart, n == 1 ? ".jsonl" : fmt::format("_{}.jsonl", n));
    std::string path = JoinPath(dir, name);
    auto fd = CreateExclusive(path, O_APPEND);
    if (!fd) {
      if (fd.error().Code() == std::errc::file_exists && n < 1000) continue;
      return FailWrap("writing cut log", fd.error());
    }
    // The new name is on disk before any line counts as written; without
    // it the file is made again by the next attempt.
    if (auto synced = SyncFolder(dir); !synced) {
      close(*fd);
      unlink(path.c_str());
      return FailWrap("writing cut log", synced.error());
    }
    if (fd_ >= 0) close(fd_);
    fd_ = *fd;
    size_ = 0;
    std::lock_guard lock(mu_);
    path_ = path;
    return {};
  }
}

Result<void> CutLog::append(const std::string& text) {
  if (fd_ < 0) return Fail("writing cut log: no file");
  std::string line = text + "\n";
  auto r = WriteAll(fd_, line, path_);
  // The line is on disk before the next one: a power cut loses at most it.
  if (r && fdatasync(fd_) != 0) r = std::unexpected(SystemError("sync " + path_, errno));
  if (!r) {
    // A part of a line would join the next line into one bad line, and a
    // line not known to be on disk is written again: cut it off.
    (void)!ftruncate(fd_, size_);
    return FailWrap("writing cut log", r.error());
  }
  size_ += static_cast<long long>(line.size());
  return {};
}

CutSession CutLog::Snapshot(size_t first) const {
  std::lock_guard lock(mu_);
  // Only the asked part is copied: a page that follows the log costs the
  // new events, not the whole session.
  const size_t skip = std::min(first - std::min(first, dropped_), events_.size());
  return {start_,
          {events_.begin() + static_cast<std::ptrdiff_t>(skip), events_.end()},
          dropped_ + skip};
}

void CutLog::SetOutputDir(std::string outputDir) {
  std::lock_guard lock(mu_);
  outputDir_ = std::move(outputDir);
}

std::string CutLog::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

}  // namespace cutledger
