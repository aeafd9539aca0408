#include "cutlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <system_error>

#include <nlohmann/json.hpp>

#include "files.h"
#include "json_writer.h"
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
  w.BeginObject().Key("time").String(FormatRFC3339Milli(event.time));
  w.Key("live").BeginArray();
  for (int64_t id : event.live) w.Int(id);
  w.EndArray().Key("program").Int(event.program);
  w.Key("cameras").BeginArray();
  for (const auto& name : event.cameras) w.String(name);
  w.EndArray().Key("transition").String(event.mix ? "mix" : "cut");
  w.EndObject();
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
  w.BeginObject().Key("session_start");
  w.String(session.start.IsZero() ? FormatRFC3339Nano(session.start)
                                  : FormatRFC3339Milli(session.start.wall));
  w.Key("events").BeginArray();
  for (const auto& event : session.events) writeEvent(w, event);
  w.EndArray().EndObject();
  return w.str();
}

Result<CutEvent> ParseCutEvent(std::string_view line) {
  try {
    auto j = nlohmann::json::parse(line);
    CutEvent event;
    auto time = parseRFC3339(j.at("time").get<std::string>());
    if (!time) return std::unexpected(time.error());
    event.time = *time;
    event.live = j.at("live").get<std::vector<int64_t>>();
    event.program = j.at("program").get<int64_t>();
    event.cameras = j.at("cameras").get<std::vector<std::string>>();
    std::string transition = j.at("transition").get<std::string>();
    if (transition != "cut" && transition != "mix") return Fail("bad transition {}", transition);
    event.mix = transition == "mix";
    return event;
  } catch (const nlohmann::json::exception& e) {
    return Fail("{}", e.what());
  }
}

Result<std::vector<CutEvent>> ReadCutLog(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return std::unexpected(data.error());
  std::vector<CutEvent> events;
  std::string_view rest = *data;
  for (int number = 1; !rest.empty(); ++number) {
    size_t end = rest.find('\n');
    bool last = end == std::string_view::npos || end + 1 == rest.size();
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto event = ParseCutEvent(line);
    if (event) {
      events.push_back(std::move(*event));
    } else if (!last) {
      return FailWrap(fmt::format("{}:{}", path, number), event.error());
    }
  }
  return events;
}

std::string CutLogName(const TimePoint& sessionStart, std::string_view extension) {
  std::string stamp = sessionStart.IsZero() ? "0001-01-01_00-00-00" : FileStamp(sessionStart.wall);
  return fmt::format("cuts_{}{}", stamp, extension);
}

CutLog::CutLog(std::string outputDir, size_t maxEvents)
    : outputDir_(std::move(outputDir)), maxEvents_(maxEvents) {}

CutLog::~CutLog() {
  if (fd_ >= 0) close(fd_);
}

void CutLog::Record(CutEvent event) {
  std::lock_guard lock(mu_);
  bool first = !sessionOpen_;
  if (first) {
    sessionOpen_ = true;
    start_ = {event.time, steady_clock::now(), true};
    events_.clear();
    dropped_ = 0;
  }
  bool newFile = first || carryNewFile_;
  // A disk that keeps failing must not grow the queue without end: lines
  // beyond the bound are not written (memory still holds the events).
  if (pending_.size() >= maxEvents_) {
    carryNewFile_ = newFile;
  } else {
    pending_.push_back({nextSeq_++, newFile, start_, EncodeCutEvent(event)});
    carryNewFile_ = false;
  }
  events_.push_back(std::move(event));
  if (events_.size() > maxEvents_) {
    events_.pop_front();
    ++dropped_;
  }
}

void CutLog::Reset() {
  std::lock_guard lock(mu_);
  sessionOpen_ = false;
  start_ = {};
  events_.clear();
  dropped_ = 0;
}

Result<void> CutLog::WritePending() {
  std::lock_guard fileLock(fileMu_);
  for (;;) {
    pendingLine line;
    std::string dir;
    {
      std::lock_guard lock(mu_);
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
  if (auto r = WriteAll(fd_, line, path_); !r) {
    // A part of a line would join the next line into one bad line: cut it off.
    (void)!ftruncate(fd_, size_);
    return FailWrap("writing cut log", r.error());
  }
  // The line is on disk before the next one: a power cut loses at most it.
  (void)fdatasync(fd_);
  size_ += static_cast<long long>(line.size());
  return {};
}

CutSession CutLog::Snapshot() const {
  std::lock_guard lock(mu_);
  return {start_, {events_.begin(), events_.end()}, dropped_};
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
