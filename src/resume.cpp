#include "resume.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "text.h"
#include "tracker.h"

namespace cutledger {
namespace {

using namespace std::chrono;

Duration since(system_clock::time_point from, system_clock::time_point to) {
  return std::max(Duration{0}, duration_cast<Duration>(to - from));
}

// The time of the last line of the log (the end of a gap for a gap).
system_clock::time_point lastTime(const std::vector<CutEvent>& events) {
  system_clock::time_point last{};
  for (const auto& e : events) last = std::max(last, e.gap ? e.gapEnd : e.time);
  return last;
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

ReplayedSession ReplayCutLog(const std::vector<CutEvent>& events, system_clock::time_point end) {
  ReplayedSession r;
  std::map<int64_t, system_clock::time_point> liveSince;
  auto endStretch = [&](int64_t id, system_clock::time_point from, system_clock::time_point to) {
    r.Cameras[id].OnAir += since(from, to);
    r.Stretches.push_back({id, from, std::max(from, to)});
  };
  auto endStretches = [&](system_clock::time_point at) {
    for (const auto& [id, from] : liveSince) endStretch(id, from, at);
    liveSince.clear();
  };
  bool afterGap = false;
  for (const auto& e : events) {
    if (e.gap) {
      endStretches(e.time);
      afterGap = r.Initialized;
      continue;
    }
    const std::set<int64_t> live(e.live.begin(), e.live.end());
    for (int64_t id : live) r.Cameras[id];
    if (!r.Initialized) {
      r.Initialized = true;
      for (int64_t id : live) liveSince[id] = e.time;
    } else {
      const bool cut = e.program != r.LastProgram || std::ranges::any_of(live, [&](int64_t id) {
                         return !r.LastLive.contains(id);
                       });
      if (cut) {
        if (!r.SessionStarted) {
          r.SessionStarted = true;
          r.SessionStart = e.time;
          for (auto& [id, from] : liveSince) from = e.time;
        }
        ++r.TotalCuts;
        r.CutTimes.push_back(e.time);
      }
      for (int64_t id : r.LastLive) {
        auto it = liveSince.find(id);
        if (live.contains(id) || it == liveSince.end()) continue;
        endStretch(id, it->second, e.time);
        liveSince.erase(it);
      }
      for (int64_t id : live) {
        if (!r.LastLive.contains(id)) ++r.Cameras[id].CutCount;
        if (!r.LastLive.contains(id) || afterGap) liveSince[id] = e.time;
      }
    }
    afterGap = false;
    r.LastProgram = e.program;
    r.LastLive = live;
  }
  endStretches(end);
  return r;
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
  auto contents = ReadCutLogFile(path);
  if (!contents) {
    return {fmt::format("Session not resumed: {}", contents.error().message), true};
  }
  const auto& events = contents->events;
  const bool anyChange = std::ranges::any_of(events, [](const CutEvent& e) { return !e.gap; });
  if (contents->closed || !anyChange) return {};
  const auto last = lastTime(events);
  if (resetPassed(config.ResetTime, last, now.wall)) return {};

  // The program last ran when it last wrote the file or marked it alive.
  const auto downFrom = std::clamp(modified(path), last, std::max(last, now.wall));
  const ReplayedSession replayed = ReplayCutLog(events, downFrom);
  const auto first = std::ranges::find_if(events, [](const CutEvent& e) { return !e.gap; });
  if (auto r = cuts->Continue(path, *contents, placed(first->time, now)); !r) {
    return {fmt::format("Session not resumed: {}", r.error().message), true};
  }
  tracker.Resume(replayed, now);
  cuts->RecordGap(CutGap(downFrom, now.wall, 0));
  const auto start = placed(replayed.SessionStarted ? replayed.SessionStart : first->time, now);
  return {fmt::format("Resumed session from {} (down {})", LocalClockTime(start),
                      FormatDuration(since(downFrom, now.wall))),
          false};
}

}  // namespace cutledger
