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
#include "json_writer.h"
#include "problems.h"
#include "stats.h"

namespace cutledger {
namespace {

using namespace std::chrono;

// Reads "2006-01-02T15:04:05.000+01:00" (or "...Z"; any number of fraction
// digits) as written by FormatRFC3339Milli.
Result<system_clock::time_point> parseRFC3339(const std::string& text) {
  int year, month, day, hour, minute, second, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6 ||
      used != 19) {
    return Fail("bad time {}", text);
  }
  std::string_view rest = std::string_view(text).substr(19);
  nanoseconds fraction{0};
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    int64_t scale = 100'000'000;
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      fraction += nanoseconds((rest[digits] - '0') * scale);
      scale /= 10;
      ++digits;
    }
    if (digits == 0 || digits > 9) return Fail("bad time {}", text);
    rest.remove_prefix(digits);
  }
  long offset = 0;
  if (rest == "Z") {
    offset = 0;
  } else {
    int oh, om, n = 0;
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') ||
        std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d%n", &oh, &om, &n) != 2 ||
        n != 5) {
      return Fail("bad time {}", text);
    }
    offset = (rest[0] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
  }
  std::tm tm = CalendarTime(year, month, day, hour, minute, second);
  time_t utc = timegm(&tm) - offset;
  return system_clock::from_time_t(utc) + duration_cast<system_clock::duration>(fraction);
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
  return parseRFC3339(j.at(key).get<std::string>());
}

Result<CutEvent> eventFromJson(const nlohmann::json& j) {
  CutEvent event;
  if (j.contains("gap")) {
    auto from = timeAt(j, "from");
    if (!from) return std::unexpected(from.error());
    auto to = timeAt(j, "to");
    if (!to) return std::unexpected(to.error());
    return CutGap(*from, *to, j.at("gap").get<int64_t>());
  }
  auto time = timeAt(j, "time");
  if (!time) return std::unexpected(time.error());
  event.time = *time;
  event.live = j.at("live").get<std::vector<int64_t>>();
  event.program = j.at("program").get<int64_t>();
  event.cameras = j.at("cameras").get<std::vector<std::string>>();
  std::string transition = j.at("transition").get<std::string>();
  if (transition != "cut" && transition != "mix") return Fail("bad transition {}", transition);
  event.mix = transition == "mix";
  return event;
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
  try {
    return eventFromJson(nlohmann::json::parse(line));
  } catch (const nlohmann::json::exception& e) {
    return Fail("{}", e.what());
  }
}

Result<CutLogContents> ReadCutLogFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return std::unexpected(data.error());
  CutLogContents contents;
  std::string_view rest = *data;
  for (int number = 1; !rest.empty(); ++number) {
    size_t end = rest.find('\n');
    bool last = end == std::string_view::npos || end + 1 == rest.size();
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    Result<CutEvent> event = Fail("empty line");
    bool closing = false;
    system_clock::time_point closedAt{};
    try {
      auto j = nlohmann::json::parse(line);
      closing = j.is_object() && j.contains("closed");
      if (closing) {
        // A closing line whose time does not read still closes the session.
        closedAt = timeAt(j, "closed").value_or(system_clock::time_point{});
      } else {
        event = eventFromJson(j);
      }
    } catch (const nlohmann::json::exception& e) {
      event = Fail("{}", e.what());
    }
    if (closing || event) {
      if (event) contents.events.push_back(std::move(*event));
      contents.closed = closing;
      contents.closedAt = closedAt;
      contents.size = data->size() - rest.size();
    } else if (!last) {
      return FailWrap(fmt::format("{}:{}", path, number), event.error());
    }
  }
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

Result<void> CutLog::Continue(const std::string& path, const CutLogContents& contents,
                              const TimePoint& start) {
  std::lock_guard fileLock(fileMu_);
  const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open " + path, errno));
  // A torn last line is cut off; a whole one without its line feed gets it.
  off_t size = static_cast<off_t>(contents.size);
  char lastByte = '\n';
  Result<void> r;
  if (ftruncate(fd, size) != 0) r = std::unexpected(SystemError("truncate " + path, errno));
  if (r && size > 0 && pread(fd, &lastByte, 1, size - 1) != 1) lastByte = '\n';
  if (r && lastByte != '\n') {
    r = WriteAll(fd, "\n", path);
    ++size;
  }
  if (r && fdatasync(fd) != 0) r = std::unexpected(SystemError("sync " + path, errno));
  if (!r) {
    close(fd);
    return r;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  size_ = size;
  std::lock_guard lock(mu_);
  path_ = path;
  sessionOpen_ = true;
  start_ = start;
  const auto& all = contents.events;
  const size_t keep = std::min(all.size(), maxEvents_);
  events_.assign(all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
  dropped_ = all.size() - keep;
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
