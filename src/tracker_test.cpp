#include "tracker.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "sources/fake_source_test.h"
#include "test_util.h"

namespace cutledger {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSource;

Config cameras(std::vector<CameraConfig> list) {
  Config c;
  c.Cameras = std::move(list);
  return c;
}

struct Rig {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Tracker tracker;
  explicit Rig(std::vector<CameraConfig> list = {{1, "Cam 1"}, {2, "Cam 2"}, {3, "Cam 3"}})
      : tracker(source, cameras(std::move(list)), clock) {}

  // Sets the source and polls after `d` has passed.
  void At(Duration d, int64_t program, std::vector<int64_t> live) {
    clock->Advance(d);
    source->Set(program, std::move(live));
  }
  void At(Duration d, int64_t program) { At(d, program, {program}); }
  const CameraStat& Row(size_t i) {
    last = tracker.GetStats();
    return last.Cameras.at(i);
  }
  Stats last;
};

TEST(Tracker, FirstPollMarksLiveWithoutCutOrSession) {
  Rig r;
  r.At(0s, 1);
  r.clock->Advance(10s);
  auto s = r.tracker.GetStats();
  EXPECT_EQ(s.TotalCuts, 0);
  EXPECT_TRUE(s.SessionStart.IsZero());
  EXPECT_TRUE(s.Cameras[0].IsLive);
  EXPECT_EQ(s.Cameras[0].CutCount, 0);
  EXPECT_EQ(s.Cameras[0].OnAirDuration, 10s);
  EXPECT_EQ(s.Cameras[0].OnAirPercentage, 0);
  EXPECT_TRUE(r.tracker.IsConnected());
}

TEST(Tracker, CutStartsTheSessionAndDropsTimeBeforeIt) {
  Rig r;
  r.At(0s, 1);
  r.At(10s, 2);
  r.clock->Advance(5s);
  auto s = r.tracker.GetStats();
  EXPECT_EQ(s.TotalCuts, 1);
  EXPECT_FALSE(s.SessionStart.IsZero());
  EXPECT_EQ(s.Cameras[0].CutCount, 0);
  EXPECT_EQ(s.Cameras[0].OnAirDuration, 0s);
  EXPECT_FALSE(s.Cameras[0].IsLive);
  EXPECT_EQ(s.Cameras[1].CutCount, 1);
  EXPECT_EQ(s.Cameras[1].OnAirDuration, 5s);
  EXPECT_DOUBLE_EQ(s.Cameras[1].OnAirPercentage, 100);
  EXPECT_EQ(s.AvgBetween, 5s);
}

TEST(Tracker, MixCountsTwiceInTotalsAndOnceForTheCamera) {
  Rig r;
  r.At(0s, 1);
  r.At(1s, 1, {1, 2});  // transition starts: preview joins the air
  r.At(1s, 2, {2});     // transition ends on camera 2
  auto s = r.tracker.GetStats();
  EXPECT_EQ(s.TotalCuts, 2);
  EXPECT_EQ(s.Cameras[1].CutCount, 1);
  EXPECT_EQ(s.Cameras[0].CutCount, 0);
  EXPECT_EQ(s.Cameras[0].OnAirDuration, 1s);
  EXPECT_FALSE(s.Cameras[0].IsLive);
}

TEST(Tracker, CutToUnconfiguredInputCountsOnlyInTotals) {
  Rig r;
  r.At(0s, 1);
  r.At(1s, 2);
  r.At(3s, 1000, {1000});  // colour bars
  auto s = r.tracker.GetStats();
  EXPECT_EQ(s.TotalCuts, 2);
  EXPECT_EQ(s.Cameras[1].OnAirDuration, 3s);
  EXPECT_FALSE(s.Cameras[1].IsLive);
  std::vector<int64_t> counts;
  for (auto& c : s.Cameras) counts.push_back(c.CutCount);
  EXPECT_EQ(counts, (std::vector<int64_t>{0, 1, 0}));  // only the cut to camera 2 counted
}

TEST(Tracker, SuperSourceKeepsTheCameraAlreadyOnAir) {
  Rig r;
  r.At(0s, 1);
  r.At(1s, 2);
  r.At(1s, 1);
  r.At(1s, 6000, {1, 2});
  auto s = r.tracker.GetStats();
  EXPECT_EQ(s.TotalCuts, 3);
  EXPECT_EQ(s.Cameras[0].CutCount, 1);  // came on air at the second cut only
  EXPECT_EQ(s.Cameras[1].CutCount, 2);
  EXPECT_TRUE(s.Cameras[0].IsLive);
  EXPECT_TRUE(s.Cameras[1].IsLive);
}

// A camera can leave the air while the program input stays: a SuperSource
// box switched off, a transition taken back. That is no cut, but the camera's
// on-air stretch ends there.
TEST(Tracker, LeavingTheAirWithoutAProgramChangeIsNoCutButEndsTheStretch) {
  struct Step {
    Duration after;
    int64_t program;
    std::vector<int64_t> live;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t cuts;
    size_t left;  // row of the camera that left the air with the last step
    Duration leftOnAir;
  };
  const Case cases[] = {
      {"SuperSource box off", {{0s, 1, {1}}, {1s, 6000, {1, 2}}, {2s, 6000, {1}}}, 1, 1, 2s},
      {"transition taken back",
       {{0s, 1, {1}}, {1s, 2, {2}}, {1s, 2, {2, 3}}, {2s, 2, {2}}},
       2,
       2,
       2s},
  };
  for (const auto& c : cases) {
    Rig r;
    for (const auto& step : c.steps) r.At(step.after, step.program, step.live);
    r.clock->Advance(5s);
    auto s = r.tracker.GetStats();
    EXPECT_EQ(s.TotalCuts, c.cuts) << c.name;
    const auto& gone = s.Cameras.at(c.left);
    EXPECT_FALSE(gone.IsLive) << c.name;
    EXPECT_EQ(gone.CutCount, 1) << c.name;
    EXPECT_EQ(gone.OnAirDuration, c.leftOnAir) << c.name;
  }
}

// Only the monotonic reading measures time: the wall clock may be set back
// or forward (NTP, an operator) while cameras are on air.
TEST(Tracker, AWallClockJumpChangesNoDuration) {
  Rig r;
  r.At(0s, 1);
  r.At(1s, 2);  // session starts
  r.clock->Advance(2s);
  r.clock->JumpWall(-1h);
  r.At(3s, 3);  // camera 2 had 5 s
  r.clock->JumpWall(2h);
  r.clock->Advance(1s);
  auto s = r.tracker.GetStats();
  EXPECT_EQ(s.Cameras[1].OnAirDuration, 5s);
  EXPECT_EQ(s.Cameras[2].OnAirDuration, 1s);
  EXPECT_EQ(s.AvgBetween, 3s);
  EXPECT_NEAR(s.Cameras[1].OnAirPercentage, 500.0 / 6, 1e-9);
}

// The source drops out (the switcher restarts, tallies go quiet) and comes
// back with another input on air: one cut, and the camera from before the
// loss ends its stretch then.
TEST(Tracker, SourceBackOnAnotherInputIsOneCut) {
  Rig r;
  r.At(0s, 1);
  r.At(1s, 2);
  r.clock->Advance(2s);
  r.source->Lose();
  r.At(3s, 3);
  r.At(1s, 3);
  auto s = r.tracker.GetStats();
  EXPECT_TRUE(r.tracker.IsConnected());
  EXPECT_EQ(s.TotalCuts, 2);
  EXPECT_FALSE(s.Cameras[1].IsLive);
  EXPECT_EQ(s.Cameras[1].CutCount, 1);
  EXPECT_EQ(s.Cameras[1].OnAirDuration, 5s);
  EXPECT_TRUE(s.Cameras[2].IsLive);
  EXPECT_EQ(s.Cameras[2].CutCount, 1);
  EXPECT_EQ(s.Cameras[2].OnAirDuration, 1s);
}

TEST(Tracker, LosingTheSourceFreezesCountsButLiveTimeGrows) {
  Rig r;
  r.At(0s, 1);
  r.At(1s, 2);
  r.clock->Advance(4s);
  r.source->Lose();
  EXPECT_FALSE(r.tracker.IsConnected());
  r.clock->Advance(5s);
  auto s = r.tracker.GetStats();
  EXPECT_TRUE(s.Cameras[1].IsLive);
  EXPECT_EQ(s.Cameras[1].OnAirDuration, 9s);
  EXPECT_EQ(s.TotalCuts, 1);
}

// A source whose link is down still answers with its last picture; the
// tracker shows the link lost, counts nothing from that picture, keeps the
// cameras on air timing, and a reconnect to the same picture is no cut.
TEST(Tracker, LinkDownKeepsTheLastPictureAndReconnectToItIsNoCut) {
  Rig r;
  r.At(0s, 1);
  r.At(1s, 2);
  r.source->SetConnected(false);
  r.At(2s, 2);
  EXPECT_FALSE(r.tracker.IsConnected());
  r.At(1s, 3);  // a half-arrived new picture while the link is down: not counted
  EXPECT_FALSE(r.tracker.IsConnected());
  r.source->Set(2);
  r.source->SetConnected(true);
  r.At(3s, 2);
  EXPECT_TRUE(r.tracker.IsConnected());
  auto s = r.tracker.GetStats();
  EXPECT_EQ(s.TotalCuts, 1);
  EXPECT_EQ(s.Cameras[1].CutCount, 1);
  EXPECT_TRUE(s.Cameras[1].IsLive);
  EXPECT_EQ(s.Cameras[1].OnAirDuration, 6s);
  r.At(1s, 3);  // the next cut counts again
  EXPECT_EQ(r.tracker.GetStats().TotalCuts, 2);
}

TEST(Tracker, UnchangedPollsChangeNothing) {
  Rig r;
  r.At(0s, 1);
  r.At(1s, 2);
  auto before = r.tracker.GetStats();
  r.At(1s, 2, {2});
  r.At(0s, 2, {2, 2});
  auto after = r.tracker.GetStats();
  EXPECT_EQ(after.TotalCuts, before.TotalCuts);
  EXPECT_EQ(after.Cameras[1].CutCount, before.Cameras[1].CutCount);
}

// The version (and a listener's call) moves with every change of the
// figures or the link, and with nothing else: answers are kept while it stands.
TEST(Tracker, VersionMovesWithEachChangeAndOnlyThen) {
  Rig r;
  std::atomic<int> told = 0;
  int listener = r.tracker.AddListener([&] { ++told; });
  struct step {
    std::string what;
    std::function<void()> make;
    bool changes;
  };
  const std::vector<step> steps = {
      {"the first picture", [&] { r.At(0s, 1); }, true},
      {"the same picture, time passing", [&] { r.At(5s, 1); }, false},
      {"a cut", [&] { r.At(1s, 2); }, true},
      {"a second camera joining",
       [&] {
         r.At(1s, 2, {2, 3});
       },
       true},
      {"the link lost", [&] { r.source->SetConnected(false); }, true},
      {"the same picture told again", [&] { r.tracker.Apply(r.source->GetPicture()); }, false},
      {"the link back on the same picture", [&] { r.source->SetConnected(true); }, true},
      {"a rename", [&] { r.tracker.UpdateCamera(1, 1, "Kran"); }, true},
      {"a renumbering refused", [&] { r.tracker.UpdateCamera(1, 2, "Kran"); }, false},
      {"a camera added", [&] { r.tracker.AddCamera(9, "Neu"); }, true},
      {"a camera removed", [&] { r.tracker.RemoveCamera(9); }, true},
      {"a reload of the camera list",
       [&] {
         r.tracker.SetCameras({{1, "Kran"}, {2, "Cam 2"}, {3, "Cam 3"}});
       },
       true},
      {"a reset", [&] { r.tracker.Reset(); }, true},
  };
  for (const auto& s : steps) {
    uint64_t before = r.tracker.Version();
    int toldBefore = told;
    s.make();
    EXPECT_EQ(r.tracker.Version() != before, s.changes) << s.what;
    // The fallback timer may have seen the change first and be telling it.
    for (int i = 0; s.changes && told == toldBefore && i < 400; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(told - toldBefore, s.changes ? 1 : 0) << s.what;
  }
  r.tracker.RemoveListener(listener);
  int toldBefore = told;
  r.At(1s, 3);
  EXPECT_EQ(told, toldBefore);
}

TEST(Tracker, AverageAndPercentageOverASession) {
  Rig r;
  r.At(0s, 1);
  r.At(0s, 2);   // session starts
  r.At(45s, 3);  // camera 2 had 45 s
  r.At(30s, 1);
  r.clock->Advance(15s);  // session length 90 s, 3 cuts
  auto s = r.tracker.GetStats();
  EXPECT_EQ(s.AvgBetween, 30s);
  EXPECT_DOUBLE_EQ(s.Cameras[1].OnAirPercentage, 50);
}

TEST(Tracker, ResetZeroesAndReinitialisesWithoutACut) {
  Rig r;
  r.At(0s, 1);
  r.At(1s, 2);
  auto start = r.tracker.GetStats().SessionStart;
  r.tracker.Reset();
  auto s = r.tracker.GetStats();
  EXPECT_EQ(s.TotalCuts, 0);
  for (auto& c : s.Cameras) {
    EXPECT_EQ(c.CutCount, 0);
    // The camera on air is on air again at once, from the reset on.
    EXPECT_EQ(c.IsLive, c.ID == 2) << c.ID;
    EXPECT_EQ(c.OnAirDuration, 0s);
    EXPECT_EQ(c.OnAirPercentage, 0);
  }
  EXPECT_EQ(s.SessionStart.mono, start.mono);
  r.At(2s, 2);  // the same picture: still live, no cut
  EXPECT_EQ(r.tracker.GetStats().TotalCuts, 0);
  EXPECT_TRUE(r.Row(1).IsLive);
  EXPECT_EQ(r.Row(1).CutCount, 0);
  r.At(2s, 3);
  EXPECT_EQ(r.tracker.GetStats().TotalCuts, 1);
  EXPECT_NE(r.tracker.GetStats().SessionStart.mono, start.mono);
}

TEST(Tracker, CameraAddedWhileOnAirCountsAtTheNextPoll) {
  Rig r;
  r.At(0s, 1);
  r.At(1s, 9, {9});
  EXPECT_TRUE(r.tracker.AddCamera(9, "New"));
  EXPECT_FALSE(r.tracker.AddCamera(9, "Again"));
  r.At(1s, 9, {9});
  auto s = r.tracker.GetStats();
  EXPECT_EQ(s.Cameras.back().ID, 9);
  EXPECT_EQ(s.Cameras.back().Name, "New");
  EXPECT_EQ(s.Cameras.back().CutCount, 1);
  EXPECT_EQ(s.TotalCuts, 2);
}

TEST(Tracker, RemovingALiveCameraClosesItsStretch) {
  Rig r;
  r.At(0s, 1);
  r.At(1s, 2);
  r.clock->Advance(3s);
  r.tracker.RemoveCamera(2);
  r.At(1s, 2);  // input 2 is no camera now: nothing to look up
  auto s = r.tracker.GetStats();
  ASSERT_EQ(s.Cameras.size(), 2u);
  EXPECT_EQ(s.Cameras[0].ID, 1);
  EXPECT_EQ(s.Cameras[1].ID, 3);
}

TEST(Tracker, UpdateCameraRenamesRenumbersAndRefusesTakenIDs) {
  Rig r;
  r.At(0s, 1);
  r.At(1s, 2);
  r.clock->Advance(2s);
  EXPECT_TRUE(r.tracker.UpdateCamera(2, 2, "Renamed"));
  EXPECT_FALSE(r.tracker.UpdateCamera(2, 3, "Taken"));
  EXPECT_FALSE(r.tracker.UpdateCamera(42, 43, "Unknown"));
  EXPECT_TRUE(r.tracker.UpdateCamera(2, 7, "Seven"));
  auto cams = r.tracker.GetCameras();
  EXPECT_EQ(cams, (std::vector<CameraConfig>{{1, "Cam 1"}, {7, "Seven"}, {3, "Cam 3"}}));
  auto s = r.tracker.GetStats();
  EXPECT_EQ(s.Cameras[1].CutCount, 1);  // counters travel with the camera
  EXPECT_EQ(s.Cameras[1].OnAirDuration, 2s);
  EXPECT_FALSE(s.Cameras[1].IsLive);
  r.At(1s, 2);  // the old number on air is no camera any more
  EXPECT_EQ(r.tracker.GetStats().Cameras[1].OnAirDuration, 2s);
}

// A reload's camera list: kept IDs keep their figures under the new name, a
// new ID with a kept name keeps that camera's figures, the rest come and go.
TEST(Tracker, SetCamerasKeepsFiguresByIDOrElseByName) {
  Rig r;
  r.At(0s, 1);
  r.At(1s, 2);  // camera 2 on air with one cut
  r.At(2s, 3);  // camera 2: 2 s; camera 3 on air
  r.clock->Advance(4s);
  r.tracker.SetCameras({{3, "Crane"}, {5, "Cam 2"}, {8, "New"}, {3, "Repeated"}});
  auto s = r.tracker.GetStats();
  EXPECT_EQ(r.tracker.GetCameras(),
            (std::vector<CameraConfig>{{3, "Crane"}, {5, "Cam 2"}, {8, "New"}}));
  EXPECT_EQ(s.Cameras[0].CutCount, 1);  // ID 3 stays, renamed, still on air
  EXPECT_TRUE(s.Cameras[0].IsLive);
  EXPECT_EQ(s.Cameras[0].OnAirDuration, 4s);
  EXPECT_EQ(s.Cameras[1].CutCount, 1);  // "Cam 2" renumbered to 5
  EXPECT_EQ(s.Cameras[1].OnAirDuration, 2s);
  EXPECT_EQ(s.Cameras[2].CutCount, 0);
  EXPECT_EQ(s.TotalCuts, 2);
  // Input 5 on air now counts for the renumbered camera; input 1 is no camera.
  r.At(1s, 5);
  s = r.tracker.GetStats();
  EXPECT_EQ(s.Cameras[1].CutCount, 2);
  EXPECT_TRUE(s.Cameras[1].IsLive);
  EXPECT_EQ(s.Cameras[0].OnAirDuration, 5s);
  EXPECT_FALSE(s.Cameras[0].IsLive);
}

// A reload that changed the source: the new one's first picture counts from
// then on without a cut; the old one's changes reach the tracker no more.
TEST(Tracker, ReplaceSourceStartsOverWithoutACut) {
  Rig r;
  r.At(0s, 1);
  r.At(1s, 2);
  r.clock->Advance(3s);
  auto next = std::make_shared<FakeSource>();
  r.tracker.ReplaceSource(next);
  EXPECT_EQ(r.tracker.Source(), next);
  auto s = r.tracker.GetStats();
  EXPECT_FALSE(s.Cameras[1].IsLive);
  EXPECT_EQ(s.Cameras[1].OnAirDuration, 3s);
  EXPECT_FALSE(r.tracker.IsConnected());
  r.source->Set(1);  // told to nobody now
  r.clock->Advance(1s);
  next->Set(3);  // the new source's first picture
  r.clock->Advance(2s);
  s = r.tracker.GetStats();
  EXPECT_EQ(s.TotalCuts, 1);
  EXPECT_EQ(s.Cameras[0].OnAirDuration, 0s);
  EXPECT_TRUE(s.Cameras[2].IsLive);
  EXPECT_EQ(s.Cameras[2].CutCount, 0);
  EXPECT_EQ(s.Cameras[2].OnAirDuration, 2s);
  next->Set(1);
  EXPECT_EQ(r.tracker.GetStats().TotalCuts, 2);
}

TEST(Tracker, DuplicateConfiguredIDsKeepTheFirst) {
  Rig r({{1, "First"}, {2, "Two"}, {1, "Second"}});
  EXPECT_EQ(r.tracker.GetCameras(), (std::vector<CameraConfig>{{1, "First"}, {2, "Two"}}));
}

TEST(Tracker, EmptyTableGivesAnEmptyListAndStillCountsCuts) {
  Rig r(std::vector<CameraConfig>{});
  r.At(0s, 1);
  r.At(4s, 2);
  r.clock->Advance(4s);
  auto s = r.tracker.GetStats();
  EXPECT_TRUE(s.Cameras.empty());
  EXPECT_EQ(s.TotalCuts, 1);
  EXPECT_EQ(s.AvgBetween, 4s);
}

TEST(Tracker, ConcurrentReadersAndWriters) {
  Rig r;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto s = r.tracker.GetStats();
      (void)r.tracker.IsConnected();
      ASSERT_LE(s.Cameras.size(), 4u);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    r.At(1ms, 1 + i % 3);
    if (i % 100 == 0) r.tracker.AddCamera(4, "x");
    if (i % 100 == 50) r.tracker.RemoveCamera(4);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(r.tracker.GetStats().TotalCuts, 1999);
}

// The source's change notices drive the counting: no one calls Poll here.
TEST(Tracker, SourceNoticesCountAMixAsBefore) {
  auto source = std::make_shared<FakeSource>();
  auto clock = std::make_shared<FakeClock>();
  Tracker tracker(source, cameras({{1, "Cam 1"}, {2, "Cam 2"}}), clock);
  source->Set(1);
  clock->Advance(1s);
  source->Set(1, {1, 2});  // the mix starts
  clock->Advance(1s);
  source->Set(2, {2});  // and ends on camera 2
  clock->Advance(1s);
  auto s = tracker.GetStats();
  EXPECT_EQ(s.TotalCuts, 2);
  EXPECT_EQ(s.Cameras[0].CutCount, 0);
  EXPECT_EQ(s.Cameras[0].OnAirDuration, 1s);
  EXPECT_EQ(s.Cameras[1].CutCount, 1);
  EXPECT_EQ(s.Cameras[1].OnAirDuration, 2s);
}

// No camera list at all still counts cuts, driven by the same notices.
TEST(Tracker, SourceNoticesDriveATrackerWithoutCameraList) {
  auto source = std::make_shared<FakeSource>();
  Tracker tracker(source, Config{}, std::make_shared<FakeClock>());
  source->Set(1);
  source->Set(2);
  EXPECT_EQ(tracker.GetStats().TotalCuts, 1);
}

// A tracker with a cut log in a fresh folder.
struct LogRig {
  testing::TempDir dir;
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CutLog> cuts = std::make_shared<CutLog>(dir.path());
  Tracker tracker{source, cameras({{1, "Cam 1"}, {2, "Cam 2"}, {3, "Kran"}}), clock, cuts};

  void At(Duration d, std::optional<int64_t> program, std::vector<int64_t> live,
          bool transition = false) {
    clock->Advance(d);
    // The transition first: setting the picture tells the tracker at once.
    source->SetTransition(transition);
    source->Set(program, std::move(live));
  }
  std::chrono::system_clock::time_point Now() { return clock->Now().wall; }
};

TEST(TrackerCutLog, EveryChangeOfTheLiveSetIsOneEvent) {
  LogRig r;
  std::vector<CutEvent> want;
  r.At(0s, std::nullopt, {});  // nothing known yet: no event
  r.At(1s, 1, {1});            // the first known picture
  want.push_back({r.Now(), {1}, 1, {"Cam 1"}, false});
  r.At(1s, 1, {1});           // unchanged
  r.At(1s, 1, {1, 2}, true);  // a mix begins
  want.push_back({r.Now(), {1, 2}, 1, {"Cam 1", "Cam 2"}, true});
  r.At(1s, 2, {2});  // and ends with the new program, reported together
  want.push_back({r.Now(), {2}, 2, {"Cam 2"}, true});
  r.At(1s, 6000, {3, 1});  // SuperSource with two boxes
  want.push_back({r.Now(), {1, 3}, 6000, {"Cam 1", "Kran"}, false});
  r.At(1s, 6000, {3});  // a box switched off
  want.push_back({r.Now(), {3}, 6000, {"Kran"}, false});
  r.At(1s, 1000, {1000});  // colour bars, no camera
  want.push_back({r.Now(), {}, 1000, {}, false});
  r.At(1s, std::nullopt, {});  // the source loses the picture: no event
  r.At(1s, 3, {3});
  want.push_back({r.Now(), {3}, 3, {"Kran"}, false});

  auto session = r.tracker.GetCuts();
  EXPECT_EQ(session.events, want);
  EXPECT_EQ(session.start.wall, want.front().time);
  // Poll only records; the log's writer (here: this call) writes.
  ASSERT_TRUE(r.cuts->WritePending());
  auto read = ReadCutLog(r.cuts->Path());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->size(), want.size());

  // A reset begins a new session with the picture on air at once; the same
  // picture told again adds nothing.
  std::string first = r.cuts->Path();
  r.clock->Advance(2s);
  r.tracker.Reset();
  r.At(0s, 3, {3});
  session = r.tracker.GetCuts();
  ASSERT_EQ(session.events.size(), 1u);
  EXPECT_EQ(session.events[0], (CutEvent{r.Now(), {3}, 3, {"Kran"}, false}));
  ASSERT_TRUE(r.cuts->WritePending());
  EXPECT_NE(r.cuts->Path(), first);
  EXPECT_EQ(ReadCutLog(first)->size(), want.size());
  EXPECT_TRUE(ReadCutLogFile(first)->closed);  // the reset ended it cleanly
}

TEST(TrackerCutLog, ACutDuringNoTransitionAfterAMixIsACut) {
  LogRig r;
  r.At(0s, 1, {1});
  r.At(1s, 1, {1, 2}, true);
  r.At(1s, 1, {1});  // the transition was taken back
  r.At(1s, 2, {2});
  auto events = r.tracker.GetCuts().events;
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[1].mix);
  EXPECT_FALSE(events[2].mix);
  EXPECT_FALSE(events[3].mix);
}

TEST(TrackerCutLog, PollsFromSeveralThreadsKeepTheFileInTheOrderOfTheLog) {
  LogRig r;
  std::atomic<bool> stop{false};
  // A second thread applying pictures beside the source's notices, and readers.
  std::thread poller([&] {
    while (!stop) r.tracker.Apply(r.source->GetPicture());
  });
  std::thread reader([&] {
    while (!stop) {
      (void)r.tracker.GetCuts();
      (void)r.cuts->WritePending();
    }
  });
  for (int i = 0; i < 100; ++i) r.At(1ms, 1 + i % 3, {1 + i % 3});
  stop = true;
  poller.join();
  reader.join();
  ASSERT_TRUE(r.cuts->WritePending());
  // At least every change made here (a poll between the two source calls
  // may see a mixed picture and record one more).
  auto events = r.tracker.GetCuts().events;
  EXPECT_GE(events.size(), 100u);
  auto read = ReadCutLog(r.cuts->Path());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, events);
}

}  // namespace
}  // namespace cutledger
