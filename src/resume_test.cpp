#include "resume.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace cutledger
