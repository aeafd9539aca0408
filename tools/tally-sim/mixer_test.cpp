/*
 * Tests for the emulated mixer: the live and visible sets of a picture, cut counting under both
 * program rules and both on-air rules, and the Runner playing parsed scripts against a fake stage.
 * Each Runner test calls Advance at chosen offsets from kT0. It then checks the changes the stage
 * recorded and the event lines kept by an Events that has no stream. The fake stage keeps every
 * Show with its time since kT0 and every Restart as its offline length, and its synced and
 * superSource flags steer the sync and ssbox steps.
 */
#include "mixer.h"

#include <gtest/gtest.h>

namespace cutledger::sim {
namespace {

// Every test measures time from this instant, and each Events is created with it as start, so the
// seconds on an event line equal the offset given to Advance.
const Instant kT0 = Instant{} + std::chrono::hours(1);

// Records what the runner shows.
class FakeStage : public Stage {
 public:
  // One Show call: the change's kind, the picture after it held by value, and the time since kT0.
  struct Shown {
    ChangeKind kind;
    MixerState state;
    Millis at;
  };
  void Show(const Change& change, const MixerState& state, Instant now) override {
    shown.push_back({change.kind, state, std::chrono::duration_cast<Millis>(now - kT0)});
  }
  // Keeps the offline length, backAt minus now, so a "restart 3s" step shows up as 3000 ms.
  void Restart(Instant now, Instant backAt) override {
    restarts.push_back(std::chrono::duration_cast<Millis>(backAt - now));
  }
  bool Synced() const override { return synced; }
  bool HasSuperSource() const override { return superSource; }
  void SetLoss(double percent) override { loss = percent; }

  std::vector<Shown> shown;
  std::vector<Millis> restarts;
  // False by default, so a sync step waits until its timeout unless a test sets this.
  bool synced = false;
  bool superSource = true;
  double loss = 0;
};

// Parses with the name "test"; on a parse error the test fails and the caller gets an empty
// script.
std::vector<Step> Script(std::string_view text) {
  auto steps = ParseScript(text, "test");
  EXPECT_TRUE(steps.has_value()) << steps.error().message;
  return steps.value_or(std::vector<Step>{});
}

// Advances the runner every 10 ms up to `until`.
void RunUntil(Runner& runner, FakeStage& stage, Millis from, Millis until) {
  // Inclusive of `until`: from 0 to 1500 ms this makes 151 calls, and anything due between ticks
  // runs at the next one.
  for (Millis t = from; t <= until; t += Millis(10)) runner.Advance(kT0 + t, stage);
}

TEST(SimMixer, LiveSetResolvesSuperSourceAndTransitions) {
  // The cases cover duplicates and disabled boxes dropped from SuperSource 6000, a 6000 with no
  // enabled box being empty rather than itself, 6001 not being resolved, the preview joining only
  // during a transition, and a preview equal to the program listed once.
  struct Case {
    MixerState state;
    std::vector<uint16_t> live;
  } cases[] = {
      {{.program = 2, .preview = 3}, {2}},
      {{.program = 2, .preview = 3, .inTransition = true}, {2, 3}},
      {{.program = 6000, .boxes = {Box{true, 5}, Box{true, 7}, Box{false, 1}, Box{true, 5}}},
       {5, 7}},
      {{.program = 6000}, {}},
      {{.program = 6000, .preview = 4, .inTransition = true, .boxes = {Box{true, 2}}}, {2, 4}},
      {{.program = 6001, .boxes = {Box{true, 2}}}, {6001}},
      {{.program = 3, .preview = 3, .inTransition = true}, {3}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.state.Live(), c.live) << DescribePicture(c.state);
  // An empty live set prints as "-", while the visible set still holds the container 6000.
  EXPECT_EQ(DescribePicture({.program = 6000, .preview = 2}),
            "program=6000 preview=2 live=- visible=6000");
}

TEST(SimMixer, VisibleSetFollowsKeysDownstreamKeysAndCascades) {
  const Key key3{.onAir = true, .fill = 3};
  // Of note: a luma key adds its key signal, a mixing downstream key shows both fill and cut,
  // foreground art shows fill and cut but background art only its fill, and boxes show through
  // when SuperSource is ME 2's program cascaded into ME 1.
  struct Case {
    const char* what;
    MixerState state;
    std::vector<uint16_t> visible;
  } cases[] = {
      {"key with camera 3 over camera 1", {.program = 1, .keys = {key3}}, {1, 3}},
      {"key off the air", {.program = 1, .keys = {Key{.fill = 3}}}, {1}},
      {"luma key shows its key signal", {.program = 1, .keys = {Key{true, 3, 5, true}}}, {1, 3, 5}},
      {"DSK with camera 4",
       {.program = 2, .downstreamKeys = {DownstreamKey{.onAir = true, .fill = 4, .cut = 4}}},
       {2, 4}},
      {"DSK mixing on",
       {.program = 2, .downstreamKeys = {DownstreamKey{.inTransition = true, .fill = 4, .cut = 5}}},
       {2, 4, 5}},
      {"DSK off the air", {.program = 2, .downstreamKeys = {DownstreamKey{.fill = 4}}}, {2}},
      {"ME 2 cascaded into ME 1", {.program = kMixEffect2Program, .me2Program = 2}, {2, 10020}},
      {"ME 2 with its key, cascaded",
       {.program = kMixEffect2Program, .me2Program = 2, .me2Keys = {Key{.onAir = true, .fill = 5}}},
       {2, 5, 10020}},
      {"ME 2 not on air", {.program = 1, .me2Program = 2, .me2Keys = {key3}}, {1}},
      {"a mix under a key",
       {.program = 1, .preview = 2, .inTransition = true, .keys = {key3}},
       {1, 2, 3}},
      {"SuperSource with foreground art",
       {.program = 6000,
        .boxes = {Box{true, 1}, Box{true, 2}},
        .art = Art{.fill = 3010, .cut = 3011, .foreground = true}},
       {1, 2, 3010, 3011, 6000}},
      {"SuperSource with background art",
       {.program = 6000, .boxes = {Box{true, 1}}, .art = Art{.fill = 3010, .cut = 3011}},
       {1, 3010, 6000}},
      {"SuperSource on ME 2, cascaded",
       {.program = kMixEffect2Program, .boxes = {Box{true, 7}}, .me2Program = 6000},
       {7, 6000, 10020}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.state.Visible(), c.visible) << c.what;
  // The program rule sees none of it: a cascade shows no camera at all.
  EXPECT_EQ(cases[0].state.Live(), std::vector<uint16_t>{1});
  EXPECT_EQ(cases[6].state.Live(), std::vector<uint16_t>{10020});
}

TEST(SimMixer, CountsWhatTheProgramOutputShows) {
  MixerState picture{.program = 1, .keys = {Key{.fill = 3}}, .me2Program = 2};
  // Both counters get the same pictures; only the visible one counts the keyed camera and the
  // cameras under the cascade. Keying out adds nothing because nothing new comes on air.
  CutCounter visible(picture, {.onAir = OnAirRule::kVisible});
  CutCounter program(picture);
  auto see = [&](const MixerState& state) {
    visible.See(state);
    program.See(state);
  };
  picture.keys[0].onAir = true;  // camera 3 keyed in: a cut
  see(picture);
  picture.keys[0].onAir = false;  // keyed out: no cut
  see(picture);
  picture.program = kMixEffect2Program;  // ME 2 with camera 2 cascaded: a cut
  see(picture);
  picture.me2Program = 4;  // ME 2 cuts to camera 4 under it: a cut
  see(picture);
  EXPECT_EQ(visible.Describe(), "total=3 2=1 3=1 4=1");
  // The program rule counts the change to the cascade, with no camera.
  EXPECT_EQ(program.Describe(), "total=1");
}

TEST(SimMixer, KeysDownstreamKeysAndMe2InAShow) {
  FakeStage stage;
  Events events(nullptr, kT0);
  // The switcher has one upstream key, two downstream keys and no ME 2 program, so the "key 2" and
  // "me2" steps are ignored with event lines.
  MixerState initial{.program = 1, .preview = 2, .keys = {Key{}}, .downstreamKeys = {{}, {}}};
  Runner runner(ScriptSteps(Script("key 1 3 on\ndsk 2 4 off\ndsktie 2 on\ncut 2\n"
                                   "mix 1 1000ms\nkey 2 3 on\nme2 5\nquit")),
                initial, events);
  RunUntil(runner, stage, Millis(0), Millis(1500));
  ASSERT_TRUE(runner.QuitRequested());
  // Returns the picture after the nth change (counting from 0) of `kind`, and fails the test when
  // there are fewer.
  auto at = [&](ChangeKind kind, size_t nth) {
    for (const auto& shown : stage.shown) {
      if (shown.kind == kind && nth-- == 0) return shown.state;
    }
    ADD_FAILURE() << "no change " << static_cast<int>(kind);
    return MixerState{};
  };
  EXPECT_EQ(at(ChangeKind::kKey, 0).Visible(), (std::vector<uint16_t>{1, 3}));
  // The second downstream key change is the dsktie step; the first is "dsk 2 4 off".
  EXPECT_TRUE(at(ChangeKind::kDownstreamKey, 1).downstreamKeys[1].tie);
  // The tied downstream key goes on air with the cut, mixes with the mix and
  // is off the air when it ends.
  EXPECT_EQ(at(ChangeKind::kCut, 0).Visible(), (std::vector<uint16_t>{0, 2, 3, 4}));
  EXPECT_TRUE(at(ChangeKind::kMixStart, 0).downstreamKeys[1].inTransition);
  EXPECT_EQ(at(ChangeKind::kMixStart, 0).Visible(), (std::vector<uint16_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(at(ChangeKind::kMixEnd, 0).Visible(), (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(at(ChangeKind::kMixEnd, 0).downstreamKeys[1], (DownstreamKey{.tie = true, .fill = 4}));
  // Key 2 and ME 2 are not on this switcher.
  auto lines = events.Lines();
  // The cut happens at 0 and the 1000 ms mix ends at 1.000, so the remaining steps run on that
  // same tick.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "1.000 step-ignored key 2 3 on reason=not-on-this-switcher"),
            lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "1.000 step-ignored me2 5 reason=not-on-this-switcher"),
      lines.end());
}

TEST(SimMixer, CountsCutsAsATallyReaderDoes) {
  // The per-input counts add up to six cameras coming on air; the cut to black adds the seventh.
  // With the default lastCamera of 999, input 77 counts as a camera.
  CutCounter counter({.program = 1});
  counter.See({.program = 1});                                      // nothing changed
  counter.See({.program = 2, .preview = 3, .inTransition = true});  // 2 and 3 come on air
  counter.See({.program = 3, .preview = 2});                        // program change, 2 leaves
  counter.See({.program = 77});                                     // an input nobody shows
  counter.See({.program = 6000, .boxes = {Box{true, 3}}});          // program change, 3 again
  counter.See({.program = 6000, .boxes = {Box{true, 3}, Box{true, 4}}});   // 4 joins: a cut
  counter.See({.program = 6000, .boxes = {Box{false, 3}, Box{true, 4}}});  // 3 leaves: none
  counter.See({.program = 0});  // black: a cut, but no camera comes on air
  counter.See({.program = 1000, .preview = 1, .inTransition = true});  // camera 1 mixes in
  EXPECT_EQ(counter.Total(), 7);
  EXPECT_EQ(counter.Describe(), "total=7 1=1 2=1 3=2 4=1 77=1");
}

TEST(SimMixer, CountsCutsAsATslListenerDoes) {
  // Only inputs 1 to 8 are cameras here, so input 9 puts nothing on air. Total and per-input
  // counts differ: by the first check five cameras came on once each, yet the total is 3.
  CutCounter counter({.program = 1}, {ProgramRule::kNewestTally, 8});
  counter.See({.program = 2, .preview = 3, .inTransition = true});        // 2 and 3 on: 3 is newest
  counter.See({.program = 3, .preview = 2});                              // 2 off, 3 stays: no cut
  counter.See({.program = 4, .preview = 3, .inTransition = true});        // 4 on
  counter.See({.program = 4, .preview = 3});                              // 3 off: no cut
  counter.See({.program = 9});                                            // no display: nothing on
  counter.See({.program = 4});                                            // 4 again, as before
  counter.See({.program = 6000, .boxes = {Box{true, 1}, Box{true, 5}}});  // 1 and 5 on
  counter.See({.program = 6000, .boxes = {Box{false, 1}, Box{true, 5}}});  // 1 off, 5 stays program
  EXPECT_EQ(counter.Describe(), "total=3 1=1 2=1 3=1 4=1 5=1");
  counter.See({.program = 6000, .boxes = {Box{true, 1}, Box{false, 5}}});  // 1 on, 5 off
  counter.See({.program = 6000, .boxes = {Box{true, 1}, Box{true, 2}}});   // 2 on and newest
  counter.See({.program = 6000, .boxes = {Box{true, 1}, Box{false, 2}}});  // 2 off: 1 follows
  EXPECT_EQ(counter.Describe(), "total=6 1=2 2=2 3=1 4=1 5=1");
}

TEST(SimMixer, PlaysCutsMixesAndBoxesInTime) {
  FakeStage stage;
  Events events(nullptr, kT0);
  Runner runner(
      ScriptSteps(Script("cut 2\nwait 500ms\nmix 3 1000ms\nssbox 1 4 on\ncut 6000\nquit")),
      {.program = 1, .preview = 1}, events);
  RunUntil(runner, stage, Millis(0), Millis(2000));
  EXPECT_TRUE(runner.QuitRequested());
  // Once the show has quit, Advance keeps returning false even at later times.
  EXPECT_FALSE(runner.Advance(kT0 + Millis(3000), stage));

  ASSERT_GE(stage.shown.size(), 6u);
  EXPECT_EQ(stage.shown[0].kind, ChangeKind::kCut);
  EXPECT_EQ(stage.shown[0].state.program, 2);
  EXPECT_EQ(stage.shown[0].at, Millis(0));
  EXPECT_EQ(stage.shown[1].kind, ChangeKind::kMixStart);
  EXPECT_EQ(stage.shown[1].at, Millis(500));
  // 25 frames remaining is the 1000 ms mix at kFramesPerSecond; the position starts at 0.
  EXPECT_EQ(stage.shown[1].state,
            (MixerState{.program = 2, .preview = 3, .inTransition = true, .framesRemaining = 25}));
  size_t steps = 0;
  uint16_t lastPosition = 0;
  size_t i = 2;
  // Walks the mix steps, each one further along than the last. The bounds of 8 to 10 allow for
  // where the 10 ms ticks fall against the 100 ms step interval.
  for (; stage.shown[i].kind == ChangeKind::kMixStep; ++i, ++steps) {
    EXPECT_TRUE(stage.shown[i].state.inTransition);
    EXPECT_GT(stage.shown[i].state.position, lastPosition);
    lastPosition = stage.shown[i].state.position;
  }
  EXPECT_GE(steps, 8u);
  EXPECT_LE(steps, 10u);
  EXPECT_EQ(stage.shown[i].kind, ChangeKind::kMixEnd);
  EXPECT_EQ(stage.shown[i].at, Millis(1500));
  // At the end of the mix, program and preview have swapped, and position and frames are back to
  // 0.
  EXPECT_EQ(stage.shown[i].state, (MixerState{.program = 3, .preview = 2}));
  EXPECT_EQ(stage.shown[i + 1].kind, ChangeKind::kSuperSourceBox);
  EXPECT_EQ(stage.shown[i + 1].state.boxes[1], (Box{true, 4}));
  EXPECT_EQ(stage.shown[i + 2].kind, ChangeKind::kCut);
  // The cut to 6000, with box 1 showing input 4, puts only 4 on air.
  EXPECT_EQ(stage.shown[i + 2].state.Live(), std::vector<uint16_t>{4});

  // Each line ends with the cut total after it. The mix end, box step, cut and quit all share the
  // 1.500 tick, and the quit line gives the final counts.
  std::vector<std::string> want = {
      "0.000 cut program=2 preview=1 live=2 visible=2 cuts=1",
      "0.500 mix-start duration=1000ms program=2 preview=3 live=2,3 visible=2,3 cuts=2",
      "1.500 mix-end program=3 preview=2 live=3 visible=3 cuts=3",
      "1.500 ssbox box=1 source=4 on program=3 preview=2 live=3 visible=3 cuts=3",
      "1.500 cut program=6000 preview=2 live=4 visible=4,6000 cuts=4",
      "1.500 quit counts total=4 2=1 3=1 4=1",
  };
  EXPECT_EQ(events.Lines(), want);
}

// A stage that can stall holds the show for the stall's time, as a restart
// does; one that cannot skips the stall and the garbage at once.
class StallingStage : public FakeStage {
 public:
  // Records the stall's length and returns true, so the runner holds the following steps until it
  // ends.
  bool Stall(Instant now, Instant until) override {
    stalls.push_back(std::chrono::duration_cast<Millis>(until - now));
    return true;
  }
  bool SendGarbage(Instant) override {
    ++garbage;
    return true;
  }
  std::vector<Millis> stalls;
  int garbage = 0;
};

TEST(SimMixer, StallAndGarbage) {
  const char* script = "stall 4s\ngarbage\ncut 2";
  {
    StallingStage stage;
    Events events(nullptr, kT0);
    Runner runner(ScriptSteps(Script(script)), {.program = 1}, events);
    // The stall starts at 0; the garbage and the cut wait for 4000 ms, then run on the same tick
    // as the "online" line.
    runner.Advance(kT0, stage);
    EXPECT_EQ(stage.stalls, std::vector<Millis>{Millis(4000)});
    runner.Advance(kT0 + Millis(3999), stage);
    EXPECT_TRUE(stage.shown.empty());
    EXPECT_EQ(stage.garbage, 0);
    runner.Advance(kT0 + Millis(4000), stage);
    EXPECT_EQ(stage.garbage, 1);
    ASSERT_EQ(stage.shown.size(), 1u);
    EXPECT_EQ(events.Lines()[0], "0.000 stall frozen=4000ms");
    EXPECT_EQ(events.Lines()[1], "4.000 online");
  }
  // With the plain stage, both the stall and garbage fall back to the base class and return false.
  // They are logged as ignored, and the cut runs at once at 0.
  FakeStage stage;
  Events events(nullptr, kT0);
  Runner runner(ScriptSteps(Script(script)), {.program = 1}, events);
  runner.Advance(kT0, stage);
  ASSERT_EQ(stage.shown.size(), 1u);
  EXPECT_EQ(events.Lines()[0], "0.000 step-ignored stall 4000ms reason=not-on-this-mixer");
  EXPECT_EQ(events.Lines()[1], "0.000 step-ignored garbage reason=not-on-this-mixer");
}

TEST(SimMixer, RestartSyncAndLoop) {
  FakeStage stage;
  // Without SuperSource, the ssbox step is logged and skipped without a Show.
  stage.superSource = false;
  Events events(nullptr, kT0);
  Runner runner(ScriptSteps(Script("ssbox 0 1 on\nrestart 3s\nsync 1s\ncut 2\nsync\ncut 3\nloop")),
                {.program = 1}, events);
  // Timeline: the restart is offline from 0 to 3000 ms, "sync 1s" then times out at 4000 and cut 2
  // runs. The bare "sync" waits until synced is set and is seen at 5010.
  runner.Advance(kT0, stage);
  EXPECT_TRUE(stage.shown.empty());  // no SuperSource: the box step is skipped
  EXPECT_EQ(stage.restarts, std::vector<Millis>{Millis(3000)});
  runner.Advance(kT0 + Millis(2999), stage);
  EXPECT_TRUE(stage.shown.empty());
  runner.Advance(kT0 + Millis(3000), stage);  // back online, sync waits
  runner.Advance(kT0 + Millis(3999), stage);
  EXPECT_TRUE(stage.shown.empty());
  runner.Advance(kT0 + Millis(4000), stage);  // sync gives up after 1 s
  ASSERT_EQ(stage.shown.size(), 1u);
  runner.Advance(kT0 + Millis(5000), stage);
  EXPECT_EQ(stage.shown.size(), 1u);
  stage.synced = true;
  runner.Advance(kT0 + Millis(5010), stage);  // cut 3, then the loop starts over
  ASSERT_GE(stage.shown.size(), 2u);
  EXPECT_EQ(stage.shown[1].state.program, 3);
  // After cut 3 the loop starts over within the same Advance and reaches its restart step again,
  // giving a second restart.
  EXPECT_EQ(stage.restarts.size(), 2u);
  EXPECT_EQ(events.Lines()[0], "0.000 ssbox-ignored box=0 reason=no-supersource");
  EXPECT_EQ(events.Lines()[1], "0.000 restart offline=3000ms");
  EXPECT_EQ(events.Lines()[2], "3.000 online");
  EXPECT_EQ(events.Lines()[3], "4.000 sync-timeout");
  EXPECT_EQ(events.Lines()[5], "5.010 synced");
}

TEST(SimMixer, ShowEndsWithItsSteps) {
  FakeStage stage;
  Events events(nullptr, kT0);
  Runner runner(ScriptSteps(Script("cut 2")), {.program = 1}, events);
  // The steps run out on the first call, so Advance returns false and the show ends with
  // "show-end" rather than a quit.
  EXPECT_FALSE(runner.Advance(kT0, stage));
  EXPECT_FALSE(runner.QuitRequested());
  EXPECT_EQ(events.Lines().back(), "0.000 show-end counts total=1 2=1");
  // A script of nothing but a loop ends instead of spinning.
  Runner empty(ScriptSteps(Script("loop")), {.program = 1}, events);
  EXPECT_FALSE(empty.Advance(kT0, stage));
  // A loop without pauses cannot stall the caller.
  Runner busy(ScriptSteps(Script("cut 2\nloop")), {.program = 1}, events);
  EXPECT_TRUE(busy.Advance(kT0, stage));
}

}  // namespace
}  // namespace cutledger::sim
