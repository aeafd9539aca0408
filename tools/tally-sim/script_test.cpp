#include "script.h"

#include <gtest/gtest.h>

namespace cutledger::sim {
namespace {

TEST(SimScript, DurationsTable) {
  struct Case {
    const char* text;
    int64_t ms;  // -1: error
  } cases[] = {{"500ms", 500}, {"2s", 2000}, {"1.5s", 1500}, {"0ms", 0},  {"0.25s", 250},
               {"500", -1},    {"ms", -1},   {"s", -1},      {"-1s", -1}, {"2 s", -1},
               {"1h", -1},     {"1e9s", -1}, {"abc", -1}};
  for (const Case& c : cases) {
    auto duration = ParseDuration(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(duration.has_value()) << c.text;
    } else {
      ASSERT_TRUE(duration.has_value()) << c.text << ": " << duration.error().message;
      EXPECT_EQ(duration->count(), c.ms) << c.text;
    }
  }
}

TEST(SimScript, ParsesEveryStep) {
  auto steps = ParseScript(
      "# rehearsal\n"
      "wait 500ms\n"
      "cut 2   # camera two\n"
      "\n"
      "preview 4\n"
      "mix 3 1000ms\n"
      "mix 5\n"
      "ssbox 0 1 on\n"
      "ssbox 3 7 off\r\n"
      "key 1 3 on\n"
      "dsk 4 5 off\n"
      "dsktie 2 on\n"
      "me2 6\n"
      "restart\n"
      "restart 8s\n"
      "stall\n"
      "stall 9s\n"
      "garbage\n"
      "sync\n"
      "\tsync 5s\n"
      "loss 12.5\n"
      "loop\n"
      "quit",
      "show.txt");
  ASSERT_TRUE(steps.has_value()) << steps.error().message;
  std::vector<Step> want = {
      {.kind = StepKind::kWait, .duration = Millis(500), .line = 2},
      {.kind = StepKind::kCut, .input = 2, .line = 3},
      {.kind = StepKind::kPreview, .input = 4, .line = 5},
      {.kind = StepKind::kMix, .input = 3, .duration = Millis(1000), .line = 6},
      {.kind = StepKind::kMix, .input = 5, .duration = kDefaultMixDuration, .line = 7},
      {.kind = StepKind::kSsBox, .input = 1, .box = 0, .on = true, .line = 8},
      {.kind = StepKind::kSsBox, .input = 7, .box = 3, .on = false, .line = 9},
      {.kind = StepKind::kKey, .input = 3, .box = 0, .on = true, .line = 10},
      {.kind = StepKind::kDsk, .input = 5, .box = 3, .on = false, .line = 11},
      {.kind = StepKind::kDskTie, .box = 1, .on = true, .line = 12},
      {.kind = StepKind::kMe2, .input = 6, .line = 13},
      {.kind = StepKind::kRestart, .duration = kDefaultRestartDowntime, .line = 14},
      {.kind = StepKind::kRestart, .duration = Millis(8000), .line = 15},
      {.kind = StepKind::kStall, .duration = kDefaultStallTime, .line = 16},
      {.kind = StepKind::kStall, .duration = Millis(9000), .line = 17},
      {.kind = StepKind::kGarbage, .line = 18},
      {.kind = StepKind::kSync, .duration = kDefaultSyncTimeout, .line = 19},
      {.kind = StepKind::kSync, .duration = Millis(5000), .line = 20},
      {.kind = StepKind::kLoss, .percent = 12.5, .line = 21},
      {.kind = StepKind::kLoop, .line = 22},
      {.kind = StepKind::kQuit, .line = 23},
  };
  EXPECT_EQ(*steps, want);
}

TEST(SimScript, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"cut 2\njump 3", "s:2: unknown step \"jump\""},
      {"cut", "s:1: \"cut\" takes 1 argument"},
      {"cut 2 3", "s:1: \"cut\" takes 1 argument"},
      {"cut two", "s:1: bad input number \"two\""},
      {"cut 65536", "s:1: bad input number \"65536\""},
      {"wait 5", "s:1: bad duration \"5\" (use ms or s, as in 500ms or 2s)"},
      {"mix 3 1000ms 4", "s:1: \"mix\" takes 1 to 2 arguments"},
      {"ssbox 4 1 on", "s:1: bad box \"4\" (0 to 3)"},
      {"ssbox 0 1 maybe", "s:1: expected on or off, got \"maybe\""},
      {"key 0 1 on", "s:1: bad key \"0\" (1 to 4)"},
      {"dsk 5 1 on", "s:1: bad key \"5\" (1 to 4)"},
      {"dsktie 1", "s:1: \"dsktie\" takes 2 arguments"},
      {"stall 2", "s:1: bad duration \"2\" (use ms or s, as in 500ms or 2s)"},
      {"garbage 3", "s:1: \"garbage\" takes 0 arguments"},
      {"key 1 3 yes", "s:1: expected on or off, got \"yes\""},
      {"me2", "s:1: \"me2\" takes 1 argument"},
      {"\n\nquit now", "s:3: \"quit\" takes 0 arguments"},
      {"loss 101", "s:1: bad percentage \"101\" (0 to 100)"},
      {"loss x", "s:1: bad percentage \"x\" (0 to 100)"},
  };
  for (const Case& c : cases) {
    auto steps = ParseScript(c.text, "s");
    ASSERT_FALSE(steps.has_value()) << c.text;
    EXPECT_EQ(steps.error().message, c.error);
  }
}

TEST(SimScript, FormatReadsBack) {
  auto steps = ParseScript(
      "wait 2s\ncut 2\nmix 3 700ms\nssbox 1 5 off\nkey 2 3 on\ndsk 1 4 off\ndsktie 3 on\n"
      "me2 7\nrestart 3s\nstall 8s\ngarbage\nsync 1s\nloss 7.5\nquit",
      "s");
  ASSERT_TRUE(steps.has_value());
  for (const Step& step : *steps) {
    auto again = ParseScript(FormatStep(step), "s");
    ASSERT_TRUE(again.has_value()) << FormatStep(step);
    Step expected = step;
    expected.line = 1;
    EXPECT_EQ(again->at(0), expected) << FormatStep(step);
  }
}

TEST(SimScript, RandomStepsStayInRange) {
  RandomShow show{.inputs = {1, 2, 3}, .superSource = true, .meanInterval = Millis(2000)};
  std::mt19937 rng(7);
  int kinds[4] = {0, 0, 0, 0};
  for (int i = 0; i < 500; ++i) {
    auto steps = NextRandomSteps(show, rng);
    ASSERT_EQ(steps.size(), 2u);
    const Step& change = steps[0];
    const Step& pause = steps[1];
    EXPECT_EQ(pause.kind, StepKind::kWait);
    EXPECT_GE(pause.duration, Millis(1000));
    EXPECT_LE(pause.duration, Millis(3000));
    switch (change.kind) {
      case StepKind::kCut:
        EXPECT_TRUE(change.input == 6000 || (change.input >= 1 && change.input <= 3))
            << change.input;
        ++kinds[0];
        break;
      case StepKind::kMix:
        EXPECT_TRUE(change.input >= 1 && change.input <= 3);
        EXPECT_GE(change.duration, Millis(500));
        ++kinds[1];
        break;
      case StepKind::kSsBox:
        EXPECT_LE(change.box, 3);
        ++kinds[2];
        break;
      default: ++kinds[3];
    }
  }
  EXPECT_GT(kinds[0], 0);
  EXPECT_GT(kinds[1], 0);
  EXPECT_GT(kinds[2], 0);
  EXPECT_EQ(kinds[3], 0);

  // Without a SuperSource neither its input nor its boxes come up.
  show.superSource = false;
  for (int i = 0; i < 200; ++i) {
    Step change = NextRandomSteps(show, rng)[0];
    EXPECT_NE(change.kind, StepKind::kSsBox);
    EXPECT_NE(change.input, 6000);
  }
}

}  // namespace
}  // namespace cutledger::sim
