#include "show_figures.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>

#include "resume.h"

namespace cutledger {
namespace {

using namespace std::chrono;

Duration between(system_clock::time_point from, system_clock::time_point to) {
  return std::max(Duration{0}, duration_cast<Duration>(to - from));
}

// `span` cut to the show; false when nothing of it is left.
bool clipTo(ShowSpan& span, const ShowFigures& show) {
  span.From = std::max(span.From, show.Start);
  span.To = std::min(span.To, show.End);
  return span.To > span.From;
}

// The stretches, mixes, gaps and rhythm of the show from the log's replay;
// Start, End and the cameras' rows are set.
void addTimeline(ShowFigures& show, const ReplayedSession& replay,
                 const std::vector<CutEvent>& events) {
  if (!show.Started) return;
  std::map<int64_t, CameraFigures*> byID;
  for (auto& camera : show.Cameras) byID.emplace(camera.ID, &camera);
  for (const auto& s : replay.Stretches) {
    auto it = byID.find(s.ID);
    ShowSpan span{s.From, s.To};
    if (it != byID.end() && clipTo(span, show)) it->second->OnAirSpans.push_back(span);
  }
  for (auto& camera : show.Cameras) {
    auto& spans = camera.OnAirSpans;
    std::ranges::sort(spans, {}, &ShowSpan::From);
    std::vector<Duration> lengths;
    for (const auto& span : spans) lengths.push_back(between(span.From, span.To));
    camera.Shots = ShotFiguresOf(std::move(lengths));
  }
  for (size_t i = 0; i < events.size(); ++i) {
    const CutEvent& e = events[i];
    if (e.gap) {
      ShowSpan span{e.time, e.gapEnd};
      if (clipTo(span, show)) show.Gaps.push_back(span);
      continue;
    }
    if (!e.mix) continue;
    // A run of changes while a transition ran, up to the one that ended it.
    size_t last = i;
    while (last + 1 < events.size() && events[last + 1].mix && !events[last + 1].gap) ++last;
    ShowSpan span{e.time, events[last].time};
    if (clipTo(span, show)) show.Mixes.push_back(span);
    i = last;
  }
  show.Rhythm = CutRhythmOf(replay.CutTimes, show.Start, show.End);
}

// The show's length and the average time between cuts, from Start and End.
void setLength(ShowFigures& show) {
  show.Length = show.Started ? between(show.Start, show.End) : Duration{0};
  show.AvgBetween = show.TotalCuts > 0 ? show.Length / show.TotalCuts : Duration{0};
}

}  // namespace

ShotFigures ShotFiguresOf(std::vector<Duration> lengths) {
  ShotFigures f;
  if (lengths.empty()) return f;
  std::ranges::sort(lengths);
  const size_t n = lengths.size();
  // Saturated: shots of a log whose times ran back and forth may overlap.
  Duration sum{0};
  for (Duration d : lengths) sum += std::min(d, Duration::max() - sum);
  f.Count = static_cast<int64_t>(n);
  f.Average = sum / f.Count;
  f.Shortest = lengths.front();
  f.Longest = lengths.back();
  // The midpoint without the sum, which two lengths near the limit overflow.
  f.Median = n % 2 == 1
                 ? lengths[n / 2]
                 : Duration(std::midpoint(lengths[n / 2 - 1].count(), lengths[n / 2].count()));
  return f;
}

CutRhythm CutRhythmOf(const std::vector<system_clock::time_point>& cuts,
                      system_clock::time_point from, system_clock::time_point to,
                      size_t maxBuckets) {
  CutRhythm rhythm;
  if (to <= from || maxBuckets == 0) return rhythm;
  const Duration length = between(from, to);
  // Written so that no step leaves what 64-bit nanoseconds hold, whatever
  // the length: the buckets are counted first, and each is placed from the
  // start rather than by adding widths up.
  auto bucketsOf = [&](Duration width) {
    return static_cast<size_t>(length.count() / width.count() +
                               (length.count() % width.count() != 0 ? 1 : 0));
  };
  Duration width = minutes(1);
  for (int m : {1, 2, 5, 10, 15, 30, 60, 120}) {
    width = minutes(m);
    if (bucketsOf(width) <= maxBuckets) break;
  }
  while (bucketsOf(width) > maxBuckets && width.count() <= INT64_MAX / 2) width *= 2;
  rhythm.Width = width;
  const size_t count = std::min(bucketsOf(width), maxBuckets);
  for (size_t k = 0; k < count; ++k) {
    const auto at = from + duration_cast<system_clock::duration>(width * static_cast<int64_t>(k));
    const auto end =
        k + 1 == count || to - at <= width ? to : at + duration_cast<system_clock::duration>(width);
    const Duration own = between(at, end);
    if (!rhythm.Buckets.empty() && own < width - own) {
      rhythm.Buckets.back().To = end;  // a short end joins the bucket before
    } else {
      rhythm.Buckets.push_back({at, end, 0, 0});
    }
  }
  size_t k = 0;
  for (const auto& cut : cuts) {
    if (cut < from || cut > to) continue;
    while (k + 1 < rhythm.Buckets.size() && cut >= rhythm.Buckets[k].To) ++k;
    ++rhythm.Buckets[k].Cuts;
  }
  for (auto& b : rhythm.Buckets) {
    b.PerMinute =
        static_cast<double>(b.Cuts) / duration<double, std::ratio<60>>(b.To - b.From).count();
  }
  return rhythm;
}

ShowFigures ShowFiguresOf(const Stats& stats, const CutSession& session,
                          system_clock::time_point end) {
  ShowFigures show;
  if (!session.start.IsZero()) show.Title = CutLogName(session.start, ".jsonl");
  show.Started = stats.TotalCuts > 0 && !stats.SessionStart.IsZero();
  show.Start = stats.SessionStart.wall;
  show.End = std::max(end, show.Start);
  show.TotalCuts = stats.TotalCuts;
  show.Dropped = session.dropped;
  setLength(show);
  show.AvgBetween = stats.AvgBetween;
  for (const auto& row : stats.Cameras) {
    CameraFigures camera;
    camera.ID = row.ID;
    camera.Name = row.Name;
    camera.Cuts = row.CutCount;
    camera.OnAir = row.OnAirDuration;
    camera.Share = row.OnAirPercentage;
    show.Cameras.push_back(std::move(camera));
  }
  addTimeline(show, ReplayCutLog(session.events, end), session.events);
  return show;
}

ShowFigures ShowFiguresOfLog(const CutLogContents& log, std::string title) {
  ShowFigures show;
  show.Title = std::move(title);
  show.Unclosed = !log.closed;
  // The last line's time (a gap's end for a gap), or the closing line's.
  system_clock::time_point end{};
  for (const auto& e : log.events) end = std::max(end, e.gap ? e.gapEnd : e.time);
  if (log.closed) end = std::max(end, log.closedAt);
  const ReplayedSession replay = ReplayCutLog(log.events, end);
  show.Started = replay.SessionStarted;
  show.Start = replay.SessionStart;
  show.End = std::max(end, show.Start);
  show.TotalCuts = replay.TotalCuts;
  setLength(show);
  std::map<int64_t, std::string> names;
  for (const auto& e : log.events) {
    for (size_t i = 0; i < std::min(e.live.size(), e.cameras.size()); ++i) {
      names[e.live[i]] = e.cameras[i];
    }
  }
  for (const auto& [id, counted] : replay.Cameras) {
    CameraFigures camera;
    camera.ID = id;
    camera.Name = names[id];
    camera.Cuts = counted.CutCount;
    camera.OnAir = counted.OnAir;
    if (show.Length.count() > 0) {
      camera.Share = static_cast<double>(counted.OnAir.count()) /
                     static_cast<double>(show.Length.count()) * 100;
    }
    show.Cameras.push_back(std::move(camera));
  }
  addTimeline(show, replay, log.events);
  return show;
}

}  // namespace cutledger
