#include "resume.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "text.h"
#include "tracker.h"

namespace cutledger {
namespace {

using namespace std::chrono;

Duration since(system_clock::time_point from, system_clock::time_point to) {
  return std::max(Duration{0}, duration_cast<Duration>(to - from));
}

system_clock::time_point modified(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return system_clock::from_time_t(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
}

// The daily reset time `setting` came round between `after` and `now`.
bool resetPassed(const std::string& setting, system_clock::time_point after,
                 system_clock::time_point now) {
  int hour = 0, minute = 0;
  if (setting.empty() || !ScanResetTime(setting, hour, minute)) return false;
  time_t secs = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  std::tm at = CalendarTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, hour, minute, 0);
  auto lastReset = system_clock::from_time_t(mktime(&at));
  if (lastReset > now) {
    at = CalendarTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday - 1, hour, minute, 0);
    lastReset = system_clock::from_time_t(mktime(&at));
  }
  return lastReset > after;
}

// A point in time from its wall reading, placed on the monotonic clock of
// `now` as far back as the wall clocks differ.
TimePoint placed(system_clock::time_point wall, const TimePoint& now) {
  return {wall, now.mono - duration_cast<steady_clock::duration>(now.wall - wall), true};
}

}  // namespace

void CutLogReplay::endStretch(int64_t id, system_clock::time_point from,
                              system_clock::time_point to) {
  // No camera is on air longer than the span of times a cut log holds: in a
  // log whose times run back and forth the stretches add up past it, and the
  // sum must not wrap round.
  constexpr Duration kMaxOnAir = kCutLogLatest - kCutLogEarliest;
  Duration& onAir = r_.Cameras[id].OnAir;
  onAir += std::min(since(from, to), kMaxOnAir - onAir);
  if (detail_) r_.Stretches.push_back({id, from, std::max(from, to)});
}

void CutLogReplay::endStretches(system_clock::time_point at) {
  for (const auto& [id, from] : liveSince_) endStretch(id, from, at);
  liveSince_.clear();
}

void CutLogReplay::Add(const CutEvent& e) {
  if (e.gap) {
    endStretches(e.time);
    afterGap_ = r_.Initialized;
    return;
  }
  const std::set<int64_t> live(e.live.begin(), e.live.end());
  for (int64_t id : live) r_.Cameras[id];
  if (!r_.Initialized) {
    r_.Initialized = true;
    for (int64_t id : live) liveSince_[id] = e.time;
  } else {
    const bool cut = e.program != r_.LastProgram || std::ranges::any_of(live, [&](int64_t id) {
                       return !r_.LastLive.contains(id);
                     });
    if (cut) {
      if (!r_.SessionStarted) {
        r_.SessionStarted = true;
        r_.SessionStart = e.time;
        for (auto& [id, from] : liveSince_) from = e.time;
      }
      ++r_.TotalCuts;
      if (detail_) r_.CutTimes.push_back(e.time);
    }
    for (int64_t id : r_.LastLive) {
      auto it = liveSince_.find(id);
      if (live.contains(id) || it == liveSince_.end()) continue;
      endStretch(id, it->second, e.time);
      liveSince_.erase(it);
    }
    for (int64_t id : live) {
      if (!r_.LastLive.contains(id)) ++r_.Cameras[id].CutCount;
      if (!r_.LastLive.contains(id) || afterGap_) liveSince_[id] = e.time;
    }
  }
  afterGap_ = false;
  r_.LastProgram = e.program;
  r_.LastLive = live;
}

ReplayedSession CutLogReplay::Finish(system_clock::time_point end) && {
  endStretches(end);
  return std::move(r_);
}

ReplayedSession ReplayCutLog(const std::vector<CutEvent>& events, system_clock::time_point end) {
  CutLogReplay replay;
  for (const auto& e : events) replay.Add(e);
  return std::move(replay).Finish(end);
}

std::string NewestCutLog(const std::string& outputDir) {
  std::error_code ec;
  std::string newest;
  system_clock::time_point newestTime{};
  for (const auto& entry : std::filesystem::directory_iterator(outputDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("cuts_") || !name.ends_with(".jsonl") || !entry.is_regular_file(ec)) {
      continue;
    }
    const std::string path = entry.path().string();
    const auto time = modified(path);
    if (newest.empty() || time > newestTime || (time == newestTime && path > newest)) {
      newest = path;
      newestTime = time;
    }
  }
  return newest;
}

ResumeOutcome ResumeAfterCrash(Tracker& tracker, const Config& config, const TimePoint& now) {
  auto cuts = tracker.Cuts();
  if (!cuts) return {};
  const std::string path = NewestCutLog(config.OutputDir);
  if (path.empty()) return {};
  // One pass over the file: the counters take every event, memory keeps the
  // newest ones the cut log holds and the count of those before them.
  CutLogReplay replay(false);
  std::deque<CutEvent> tail;
  size_t before = 0;
  system_clock::time_point last{};  // the latest time of a line (a gap's end)
  std::optional<system_clock::time_point> firstChange;
  auto read = ReadCutLogStream(path, [&](CutEvent&& e) {
    last = std::max(last, e.gap ? e.gapEnd : e.time);
    if (!e.gap && !firstChange) firstChange = e.time;
    replay.Add(e);
    tail.push_back(std::move(e));
    if (tail.size() > kMaxCutEvents) {
      tail.pop_front();
      ++before;
    }
  });
  if (!read) return {fmt::format("Session not resumed: {}", read.error().message), true};
  if (read->closed || !firstChange) return {};
  if (resetPassed(config.ResetTime, last, now.wall)) return {};

  // The program last ran when it last wrote the file or marked it alive.
  const auto downFrom = std::clamp(modified(path), last, std::max(last, now.wall));
  const ReplayedSession replayed = std::move(replay).Finish(downFrom);
  if (auto r = cuts->Continue(path, read->size, std::move(tail), before, placed(*firstChange, now));
      !r) {
    return {fmt::format("Session not resumed: {}", r.error().message), true};
  }
  cuts->RecordGap(CutGap(downFrom, now.wall, 0));
  // Last: it raises the tracker's version, so that no answer built from the
  // figures or the log while they were read stays in use.
  tracker.Resume(replayed, now);
  const auto start = placed(replayed.SessionStarted ? replayed.SessionStart : *firstChange, now);
  return {fmt::format("Resumed session from {} (down {})", LocalClockTime(start),
                      FormatDuration(since(downFrom, now.wall))),
          false};
}

}  // namespace cutledger
