#include "show_figures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "report.h"
#include "test_util.h"

namespace cutledger {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace cutledger::testing;

// 2024-03-09 at the given UTC time of day.
system_clock::time_point at(int hour, int minute, int second) {
  std::tm tm = CalendarTime(2024, 3, 9, hour, minute, second);
  return system_clock::from_time_t(timegm(&tm));
}

CutLogContents fixtureShow() {
  auto log = ReadCutLogFile(FixturePath("report/cuts_2024-03-09_10-00-00.jsonl"));
  EXPECT_TRUE(log) << log.error().message;
  return log.value_or(CutLogContents{});
}

// The figures of the hand-counted show of tests/fixtures/report (its README).
TEST(ShowFigures, AShowCountedByHand) {
  const ShowFigures show = ShowFiguresOfLog(fixtureShow(), "show");
  ASSERT_TRUE(show.Started);
  EXPECT_FALSE(show.Unclosed);
  EXPECT_EQ(show.Start, at(10, 0, 10));
  EXPECT_EQ(show.End, at(10, 3, 20));
  EXPECT_EQ(show.Length, 190s);
  EXPECT_EQ(show.TotalCuts, 6);
  EXPECT_EQ(show.AvgBetween, Duration(190s) / 6);

  struct want {
    int64_t id, cuts;
    Duration onAir;
    double share;
    ShotFigures shots;
    std::vector<ShowSpan> spans;
  } cameras[] = {
      {1,
       2,
       110s,
       110.0 / 190 * 100,
       {2, 55s, 60s, 50s, 55s},
       {{at(10, 1, 0), at(10, 2, 0)}, {at(10, 2, 30), at(10, 3, 20)}}},
      // Close was on air before the first cut too: only from the cut on counts.
      {2,
       2,
       60s,
       60.0 / 190 * 100,
       {2, 30s, 30s, 30s, 30s},
       {{at(10, 0, 10), at(10, 0, 40)}, {at(10, 2, 0), at(10, 2, 30)}}},
      {3, 1, 22s, 22.0 / 190 * 100, {1, 22s, 22s, 22s, 22s}, {{at(10, 0, 40), at(10, 1, 2)}}},
  };
  ASSERT_EQ(show.Cameras.size(), std::size(cameras));
  for (size_t i = 0; i < std::size(cameras); ++i) {
    const auto& got = show.Cameras[i];
    const auto& w = cameras[i];
    EXPECT_EQ(got.ID, w.id);
    EXPECT_EQ(got.Cuts, w.cuts) << w.id;
    EXPECT_EQ(got.OnAir, w.onAir) << w.id;
    EXPECT_NEAR(got.Share, w.share, 1e-9) << w.id;
    EXPECT_EQ(got.Shots.Count, w.shots.Count) << w.id;
    EXPECT_EQ(got.Shots.Average, w.shots.Average) << w.id;
    EXPECT_EQ(got.Shots.Longest, w.shots.Longest) << w.id;
    EXPECT_EQ(got.Shots.Shortest, w.shots.Shortest) << w.id;
    EXPECT_EQ(got.Shots.Median, w.shots.Median) << w.id;
    ASSERT_EQ(got.OnAirSpans.size(), w.spans.size()) << w.id;
    for (size_t k = 0; k < w.spans.size(); ++k) {
      EXPECT_EQ(got.OnAirSpans[k].From, w.spans[k].From) << w.id << " " << k;
      EXPECT_EQ(got.OnAirSpans[k].To, w.spans[k].To) << w.id << " " << k;
    }
  }
  EXPECT_EQ(show.Cameras[1].Name, "Close <Up> & \"Co\"");

  ASSERT_EQ(show.Mixes.size(), 1u);
  EXPECT_EQ(show.Mixes[0].From, at(10, 1, 0));
  EXPECT_EQ(show.Mixes[0].To, at(10, 1, 2));
  EXPECT_TRUE(show.Gaps.empty());

  EXPECT_EQ(show.Rhythm.Width, 1min);
  ASSERT_EQ(show.Rhythm.Buckets.size(), 3u);
  const std::pair<int64_t, double> buckets[] = {{4, 4.0}, {1, 1.0}, {1, 60.0 / 70}};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(show.Rhythm.Buckets[k].Cuts, buckets[k].first) << k;
    EXPECT_NEAR(show.Rhythm.Buckets[k].PerMinute, buckets[k].second, 1e-9) << k;
  }
  EXPECT_EQ(show.Rhythm.Buckets[2].To, at(10, 3, 20));
}

// A log a crash cut short ends with its last line; a gap is nobody's air.
TEST(ShowFigures, AnUnclosedLogEndsAtItsLastLineAndAGapIsNobodys) {
  CutLogContents log = fixtureShow();
  log.closed = false;
  // Down from 10:01:30 to 10:01:50: Wide's stretch ends at the gap and
  // begins again with the next change (Close at 10:02:00, so it never does).
  log.events.insert(log.events.begin() + 5, CutGap(at(10, 1, 30), at(10, 1, 50), 0));
  const ShowFigures show = ShowFiguresOfLog(log, "show");
  EXPECT_TRUE(show.Unclosed);
  EXPECT_EQ(show.End, at(10, 2, 30));
  EXPECT_EQ(show.Length, 140s);
  ASSERT_EQ(show.Gaps.size(), 1u);
  EXPECT_EQ(show.Gaps[0].From, at(10, 1, 30));
  EXPECT_EQ(show.Gaps[0].To, at(10, 1, 50));
  const CameraFigures& wide = show.Cameras[0];
  EXPECT_EQ(wide.OnAir, 30s);
  EXPECT_EQ(wide.Shots.Count, 1);
}

// In a running program the figures are the tracker's (the statistics file
// beside the report says the same); the shots come from the session.
TEST(ShowFigures, ASaveTakesTheTrackersFigures) {
  const CutLogContents log = fixtureShow();
  CutSession session;
  session.events = log.events;
  Stats stats;
  stats.TotalCuts = 6;
  stats.SessionStart = {at(10, 0, 10), steady_clock::now(), true};
  stats.AvgBetween = 31s;
  stats.Cameras = {{3, "Kran"}, {1, "Wide"}};
  stats.Cameras[0].CutCount = 1;
  stats.Cameras[0].OnAirDuration = 21s;
  stats.Cameras[0].OnAirPercentage = 11;
  const ShowFigures show = ShowFiguresOf(stats, session, at(10, 3, 20));
  ASSERT_EQ(show.Cameras.size(), 2u);
  EXPECT_EQ(show.Cameras[0].Name, "Kran");
  EXPECT_EQ(show.Cameras[0].OnAir, 21s);
  EXPECT_EQ(show.Cameras[0].Share, 11);
  EXPECT_EQ(show.Cameras[0].Shots.Longest, 22s);
  EXPECT_EQ(show.Cameras[1].Shots.Count, 2);
  EXPECT_EQ(show.AvgBetween, 31s);
  EXPECT_EQ(show.Length, 190s);
}

TEST(ShowFigures, ShotFigures) {
  struct Case {
    std::vector<Duration> lengths;
    ShotFigures want;
  } cases[] = {
      {{}, {}},
      {{7s}, {1, 7s, 7s, 7s, 7s}},
      {{9s, 1s, 2s}, {3, 4s, 9s, 1s, 2s}},
      {{8s, 1s, 2s, 5s}, {4, 4s, 8s, 1s, 3500ms}},
  };
  for (const auto& c : cases) {
    const ShotFigures got = ShotFiguresOf(c.lengths);
    EXPECT_EQ(got.Count, c.want.Count);
    EXPECT_EQ(got.Average, c.want.Average) << c.lengths.size();
    EXPECT_EQ(got.Longest, c.want.Longest) << c.lengths.size();
    EXPECT_EQ(got.Shortest, c.want.Shortest) << c.lengths.size();
    EXPECT_EQ(got.Median, c.want.Median) << c.lengths.size();
  }
}

TEST(ShowFigures, RhythmBucketWidthFollowsTheLength) {
  struct Case {
    Duration length;
    Duration width;
    size_t buckets;
  } cases[] = {
      {90min, 1min, 90}, {3h, 2min, 90},
      {24h, 15min, 96},  {10min + 20s, 1min, 10},  // 20 s at the end join the last bucket
      {0s, 0s, 0},
  };
  const auto from = at(10, 0, 0);
  for (const auto& c : cases) {
    const auto to = from + duration_cast<system_clock::duration>(c.length);
    const CutRhythm r = CutRhythmOf({from, to}, from, to);
    EXPECT_EQ(r.Width, c.width) << c.length.count();
    ASSERT_EQ(r.Buckets.size(), c.buckets) << c.length.count();
    if (c.buckets == 0) continue;
    EXPECT_EQ(r.Buckets.front().Cuts, 1);
    EXPECT_EQ(r.Buckets.back().Cuts, 1) << "a cut at the very end counts";
    EXPECT_EQ(r.Buckets.back().To, to);
  }
}

// The buckets are counted before they are placed: whatever the span and
// however close its end lies to the end of 64-bit nanoseconds (2262), no
// step overflows and there are never more than asked for.
TEST(ShowFigures, RhythmBucketsStayBoundedWhateverTheSpan) {
  auto utc = [](int year, int month, int day, int hour, int minute) {
    std::tm tm = CalendarTime(year, month, day, hour, minute, 0);
    return system_clock::from_time_t(timegm(&tm));
  };
  struct Case {
    system_clock::time_point from, to;
    size_t maxBuckets;
  } cases[] = {
      {utc(2000, 1, 1, 0, 0), utc(2199, 12, 31, 0, 0), 120},
      {utc(2000, 1, 1, 0, 0), utc(2199, 12, 31, 0, 0), 1},
      {utc(2016, 3, 9, 10, 0), utc(2026, 3, 9, 10, 0), 120},
      {utc(2262, 4, 11, 23, 0), utc(2262, 4, 11, 23, 40), 1},
      {utc(2262, 4, 11, 23, 0), utc(2262, 4, 11, 23, 45), 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} buckets over {} s", c.maxBuckets,
                             duration_cast<seconds>(c.to - c.from).count()));
    const CutRhythm r = CutRhythmOf({c.from, c.to}, c.from, c.to, c.maxBuckets);
    ASSERT_FALSE(r.Buckets.empty());
    EXPECT_LE(r.Buckets.size(), c.maxBuckets);
    EXPECT_EQ(r.Buckets.front().From, c.from);
    EXPECT_EQ(r.Buckets.back().To, c.to);
    int64_t cuts = 0;
    for (size_t k = 0; k < r.Buckets.size(); ++k) {
      EXPECT_LT(r.Buckets[k].From, r.Buckets[k].To) << k;
      if (k > 0) {
        EXPECT_EQ(r.Buckets[k].From, r.Buckets[k - 1].To) << k;
      }
      cuts += r.Buckets[k].Cuts;
    }
    EXPECT_EQ(cuts, 2);
  }
}

// A log whose times run back and forth (a clock set to and fro) counts the
// stretches again and again; no sum of them wraps round to a negative time.
TEST(ShowFigures, TimesRunningBackAndForthNeverWrapRound) {
  auto june = [](int year) {
    std::tm tm = CalendarTime(year, 6, 1, 0, 0, 0);
    return system_clock::from_time_t(timegm(&tm));
  };
  CutLogContents log;
  for (int i = 0; i < 5; ++i) {  // B twice on air for 199 years: 398 in all
    const int64_t id = i % 2 + 1;
    log.events.push_back({june(id == 1 ? 2199 : 2000), {id}, id, {id == 1 ? "A" : "B"}, false});
  }
  const ShowFigures show = ShowFiguresOfLog(log, "to and fro");
  ASSERT_EQ(show.Cameras.size(), 2u);
  for (const auto& c : show.Cameras) {
    EXPECT_GE(c.OnAir.count(), 0) << c.Name;
    EXPECT_GE(c.Share, 0) << c.Name;
    EXPECT_GE(c.Shots.Average.count(), 0) << c.Name;
  }
  EXPECT_GT(show.Cameras[1].OnAir, show.Length);  // counted again, as the log says
  EXPECT_FALSE(WriteReport({show}).empty());
}

}  // namespace
}  // namespace cutledger
