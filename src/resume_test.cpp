#include "resume.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "edl.h"
#include "files.h"
#include "sources/fake_source_test.h"
#include "test_util.h"
#include "tracker.h"

namespace cutledger {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSource;
using testing::TempDir;
using namespace std::chrono;

Config cameras(std::vector<CameraConfig> list, std::string dir = "") {
  Config c;
  c.Cameras = std::move(list);
  c.OutputDir = std::move(dir);
  return c;
}

const std::vector<CameraConfig> kThree = {{1, "Cam 1"}, {2, "Cam 2"}, {3, "Kran"}};

// A tracker with its cut log, driven picture by picture on a fake clock.
struct Show {
  TempDir dir;
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CutLog> cuts = std::make_shared<CutLog>(dir.path());
  Tracker tracker{source, cameras(kThree), clock, cuts};

  void At(Duration d, int64_t program, std::vector<int64_t> live, bool transition = false) {
    clock->Advance(d);
    source->SetTransition(transition);
    source->Set(program, std::move(live));
  }
};

struct Picture {
  Duration after;
  int64_t program;
  std::vector<int64_t> live;
  bool transition = false;
};

// The figures a replay of the log gives are the figures the tracker counted
// live, for every kind of change: cuts, a mix, SuperSource boxes, an input
// that is no camera, a lost link, a change before the first cut.
TEST(ReplayCutLog, CountsAsTheTrackerCounted) {
  std::vector<std::vector<Picture>> shows = {
      {{0s, 1, {1}}, {10s, 2, {2}}, {5s, 1, {1}}, {7s, 3, {3}}},
      {{0s, 1, {1}},
       {3s, 1, {1, 2}, true},
       {1s, 2, {2}, false},
       {4s, 6000, {1, 3}},
       {2s, 6000, {3}}},
      {{0s, 1, {1, 2}}, {2s, 1, {1}}, {3s, 1000, {}}, {4s, 2, {2}}, {9s, 2, {2, 3}}},
      {{0s, 2, {2}}},
  };
  for (size_t n = 0; n < shows.size(); ++n) {
    Show show;
    for (const auto& p : shows[n]) show.At(p.after, p.program, p.live, p.transition);
    show.clock->Advance(6s);
    const Stats live = show.tracker.GetStats();
    const auto end = show.clock->Now().wall;

    ReplayedSession replayed = ReplayCutLog(show.cuts->Snapshot().events, end);
    Tracker resumed(nullptr, cameras(kThree), show.clock);
    resumed.Resume(replayed, show.clock->Now());
    const Stats again = resumed.GetStats();
    // Fed one by one without detail, the counters are the same and nothing
    // that grows with the log is kept.
    CutLogReplay counters(false);
    for (const auto& e : show.cuts->Snapshot().events) counters.Add(e);
    const ReplayedSession bare = std::move(counters).Finish(end);
    EXPECT_EQ(bare.TotalCuts, replayed.TotalCuts) << "show " << n;
    EXPECT_EQ(bare.SessionStart, replayed.SessionStart) << "show " << n;
    EXPECT_EQ(bare.LastLive, replayed.LastLive) << "show " << n;
    ASSERT_EQ(bare.Cameras.size(), replayed.Cameras.size()) << "show " << n;
    for (const auto& [id, counted] : replayed.Cameras) {
      EXPECT_EQ(bare.Cameras.at(id).CutCount, counted.CutCount) << "show " << n << " id " << id;
      EXPECT_EQ(bare.Cameras.at(id).OnAir, counted.OnAir) << "show " << n << " id " << id;
    }
    EXPECT_TRUE(bare.Stretches.empty());
    EXPECT_TRUE(bare.CutTimes.empty());
    EXPECT_EQ(replayed.CutTimes.size(), static_cast<size_t>(replayed.TotalCuts));

    EXPECT_EQ(again.TotalCuts, live.TotalCuts) << "show " << n;
    EXPECT_EQ(again.SessionStart.wall, live.SessionStart.wall) << "show " << n;
    for (size_t i = 0; i < kThree.size(); ++i) {
      EXPECT_EQ(again.Cameras[i].CutCount, live.Cameras[i].CutCount)
          << "show " << n << " cam " << i;
      EXPECT_EQ(again.Cameras[i].OnAirDuration, live.Cameras[i].OnAirDuration)
          << "show " << n << " cam " << i;
      EXPECT_FALSE(again.Cameras[i].IsLive);
    }
  }
}

// The time the program was down is on air for nobody. The first picture
// after it puts its cameras on air again: no cut when it is the picture from
// before, a cut when it changed meanwhile. Cameras are matched by ID; an ID
// no longer configured counts in the totals only.
TEST(ReplayCutLog, TheTimeDownIsOnAirForNobody) {
  Show show;
  show.At(0s, 1, {1});
  show.At(10s, 2, {2});  // cut 1
  show.At(10s, 3, {3});  // cut 2
  show.clock->Advance(5s);
  const auto crash = show.clock->Now().wall;
  show.clock->Advance(12s);  // down
  auto events = show.cuts->Snapshot().events;
  events.push_back(CutGap(crash, show.clock->Now().wall, 0));

  struct Case {
    int64_t program;
    int64_t cuts;      // total after the first picture
    int64_t kranCuts;  // camera 3's
  } cases[] = {{3, 2, 1}, {1, 3, 1}};
  for (const auto& c : cases) {
    auto source = std::make_shared<FakeSource>();
    Tracker resumed(source, cameras({{3, "Crane"}, {1, "Cam 1"}}), show.clock);
    resumed.Resume(ReplayCutLog(events, crash), show.clock->Now());
    source->Set(c.program, {c.program});
    show.clock->Advance(4s);
    const Stats s = resumed.GetStats();
    EXPECT_EQ(s.TotalCuts, c.cuts) << c.program;
    ASSERT_EQ(s.Cameras.size(), 2u);
    EXPECT_EQ(s.Cameras[0].Name, "Crane");
    EXPECT_EQ(s.Cameras[0].CutCount, c.kranCuts);
    // 5 s before the crash, and 4 s since the restart when still on air.
    EXPECT_EQ(s.Cameras[0].OnAirDuration, c.program == 3 ? 9s : 5s) << c.program;
    EXPECT_EQ(s.Cameras[1].OnAirDuration, c.program == 1 ? 4s : 0s) << c.program;
    show.clock->Advance(-4s);
  }
}

// At start: the newest cut log not closed is resumed and goes on in the
// same file after a gap line; a closed one, one whose day ended with a reset
// since, or one that does not parse, is left alone.
TEST(ResumeAfterCrash, WhichLogsAreResumed) {
  auto now = [] { return DefaultClock()->Now(); };
  auto logWith = [&](const std::string& dir, std::string tail) {
    const auto t = now().wall - 30s;
    CutEvent a{t, {1}, 1, {"Cam 1"}, false};
    CutEvent b{t + 10s, {2}, 2, {"Cam 2"}, false};
    std::string path = dir + "/cuts_x.jsonl";
    EXPECT_TRUE(WriteFileAtomic(path, EncodeCutEvent(a) + "\n" + EncodeCutEvent(b) + "\n" + tail));
    return path;
  };
  struct Case {
    std::string tail;
    std::string resetTime;
    std::string message;  // the start of it; empty: nothing said
  } cases[] = {
      {"", "", "Resumed session from "},
      {"{\"time\":\"20", "", "Resumed session from "},  // torn last line
      {"{\"closed\":\"2024-03-09T16:00:00.000Z\"}\n", "", ""},
      {"{\"time\":1}\n{}\n", "", "Session not resumed: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = logWith(dir.path(), c.tail);
    const std::string before = *ReadFile(path);
    auto source = std::make_shared<FakeSource>();
    Config config = cameras(kThree, dir.path());
    config.ResetTime = c.resetTime;
    auto cuts = std::make_shared<CutLog>(dir.path());
    Tracker tracker(source, config, DefaultClock(), cuts);
    ResumeOutcome outcome = ResumeAfterCrash(tracker, config, now());
    EXPECT_TRUE(outcome.Message.starts_with(c.message) &&
                (c.message.empty() == outcome.Message.empty()))
        << c.tail << ": " << outcome.Message;
    if (!outcome.Message.starts_with("Resumed")) {
      EXPECT_EQ(*ReadFile(path), before);
      EXPECT_EQ(tracker.GetStats().TotalCuts, 0);
      continue;
    }
    EXPECT_EQ(tracker.GetStats().TotalCuts, 1);
    EXPECT_EQ(tracker.GetStats().Cameras[1].CutCount, 1);
    source->Set(2, {2});
    ASSERT_TRUE(cuts->WritePending());
    auto read = ReadCutLog(path);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), 4u);
    EXPECT_TRUE((*read)[2].gap);
    EXPECT_EQ((*read)[3].program, 2);
    EXPECT_EQ(tracker.GetStats().TotalCuts, 1);  // the same picture as before: no cut
  }
}

// A log longer than memory holds is counted whole as it is read, and the
// cut log keeps its newest events, numbered on from the whole log's count.
// The figures are taken last, with the tracker's version raised and its
// listeners told: the web server serves while the log is read, and nothing
// it built before may stay in use.
TEST(ResumeAfterCrash, ALongLogIsCountedWholeAndKeepsItsNewestEvents) {
  TempDir dir;
  const auto t = floor<milliseconds>(DefaultClock()->Now().wall - 100s);  // as the file keeps it
  std::string text;
  for (int64_t i = 0; i < 30; ++i) {
    const int64_t id = i % 2 + 1;
    text += EncodeCutEvent({t + std::chrono::seconds(i), {id}, id, {"Cam"}, false}) + "\n";
  }
  const std::string path = dir / "cuts_x.jsonl";
  ASSERT_TRUE(WriteFileAtomic(path, text));
  // Last written with its last line: the time down begins there.
  const auto lastLine = system_clock::to_time_t(t + 29s);
  const timespec times[2] = {{lastLine, 0}, {lastLine, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  Config config = cameras(kThree, dir.path());
  auto cuts = std::make_shared<CutLog>(dir.path(), 10);
  Tracker tracker(nullptr, config, DefaultClock(), cuts);
  int told = 0;
  tracker.AddListener([&] { ++told; });
  const uint64_t version = tracker.Version();

  ResumeOutcome outcome = ResumeAfterCrash(tracker, config, DefaultClock()->Now());
  ASSERT_TRUE(outcome.Message.starts_with("Resumed session from ")) << outcome.Message;
  EXPECT_GT(tracker.Version(), version);
  EXPECT_EQ(told, 1);
  const Stats stats = tracker.GetStats();
  EXPECT_EQ(stats.TotalCuts, 29);
  EXPECT_EQ(stats.Cameras[0].CutCount, 14);
  EXPECT_EQ(stats.Cameras[1].CutCount, 15);
  EXPECT_EQ(stats.Cameras[0].OnAirDuration + stats.Cameras[1].OnAirDuration, 28s);
  const CutSession session = tracker.GetCuts();
  EXPECT_EQ(session.dropped, 21u);  // 30 events and the gap, 10 kept
  ASSERT_EQ(session.events.size(), 10u);
  EXPECT_TRUE(session.events.back().gap);
  EXPECT_EQ(session.events.front().time, t + 21s);
  EXPECT_EQ(session.start.wall, t);
}

// A log whose first line is ten years old (left over, or written while the
// clock was far behind): the time down, or with the file marked alive since,
// the last camera's shot, spans thousands of midnights. The edit lists
// follow the shots, the day one begins and the day it ends, never one per
// day between; the report's time axis draws a few ticks, not one a day.
TEST(ResumeAfterCrash, ALogTenYearsOldMakesAFewEditListsNotOnePerDay) {
  testing::ZoneGuard zone("UTC");
  struct Case {
    bool markedAlive;  // the file's time is now: the last shot runs until now
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markedAlive);
    TempDir dir;
    const std::string path = dir / "cuts_2016-03-09_10-00-00.jsonl";
    ASSERT_TRUE(WriteFileAtomic(
        path, *ReadFile(testing::FixturePath("cutlog/cuts_2016-03-09_10-00-00.jsonl"))));
    if (!c.markedAlive) {
      const timespec crashed = {1457517645, 0};  // 2016-03-09T10:00:45Z
      const timespec times[2] = {crashed, crashed};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    Config config = cameras({{1, "Wide"}, {2, "Close"}}, dir.path());
    auto cuts = std::make_shared<CutLog>(dir.path());
    Tracker tracker(nullptr, config, DefaultClock(), cuts);
    ResumeOutcome outcome = ResumeAfterCrash(tracker, config, DefaultClock()->Now());
    ASSERT_TRUE(outcome.Message.starts_with("Resumed session from ")) << outcome.Message;
    EXPECT_EQ(tracker.GetStats().TotalCuts, 2);

    auto saved = SaveCurrentStatsWithEDL(dir.path(), tracker.GetStats(), tracker.GetCuts());
    ASSERT_TRUE(saved) << saved.error().message;
    size_t lists = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("current") && name.ends_with(".edl")) ++lists;
    }
    EXPECT_EQ(lists, 2u);  // 9 March 2016 and today
    const std::string edl = ReadFile(dir / "current.edl").value_or("");
    EXPECT_NE(edl.find("* CONTINUES THROUGH "), std::string::npos) << edl;
    const std::string last = ReadFile(dir / "current_part2.edl").value_or("");
    EXPECT_NE(last.find("* CONTINUED THROUGH "), std::string::npos) << last;
    const std::string report = ReadFile(dir / "current.html").value_or("");
    size_t ticks = 0;
    for (size_t at = 0; (at = report.find("text-anchor=\"middle\"", at)) != std::string::npos;
         ++at) {
      ++ticks;
    }
    EXPECT_LE(ticks, 2u * 16) << "ticks on the two time axes";
  }
}

}  // namespace
}  // namespace cutledger
