#include "term/style.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cutledger::term {
namespace {

// Sets a colour profile for one test and restores the detected one after.
class TermStyle : public testing::Test {
 protected:
  void TearDown() override { SetProfile(saved_); }
  ColorProfile saved_ = DetectedProfile();
};

TEST_F(TermStyle, AttributesBySixteenColourProfile) {
  SetProfile(ColorProfile::kAnsi16);
  struct Case {
    Style style;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Style().Bold().Foreground(12), "\x1b[1;94mx\x1b[0m"},
      {Style().Foreground(8), "\x1b[90mx\x1b[0m"},
      {Style().Foreground(9), "\x1b[91mx\x1b[0m"},
      {Style().Foreground(15), "\x1b[97mx\x1b[0m"},
      {Style().Foreground(3), "\x1b[33mx\x1b[0m"},
      {Style().Foreground(196), "\x1b[91mx\x1b[0m"},  // 256-palette red lowered to bright red
      {Style().Foreground(232), "\x1b[30mx\x1b[0m"},  // darkest grey to black
      {Style().Bold().Underline(), "\x1b[1;4mx\x1b[0m"},
      {Style().Bold().Bold(false), "x"},
      {Style(), "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.style.Render("x"), c.want);
}

TEST_F(TermStyle, PaletteIndexInTwoHundredFiftySixColourProfile) {
  SetProfile(ColorProfile::kAnsi256);
  EXPECT_EQ(Style().Bold().Foreground(12).Render("x"), "\x1b[1;38;5;12mx\x1b[0m");
  EXPECT_EQ(Style().Foreground(200).Render("x"), "\x1b[38;5;200mx\x1b[0m");
}

TEST_F(TermStyle, NoProfileMeansPlainText) {
  SetProfile(ColorProfile::kNone);
  EXPECT_EQ(Style().Bold().Underline().Foreground(9).Render("plain"), "plain");
}

TEST_F(TermStyle, EveryLineStyledOnItsOwn) {
  SetProfile(ColorProfile::kAnsi16);
  // Each line carries its own attributes so a renderer can redraw or cut one
  // line without losing the colour of the next.
  EXPECT_EQ(Style().Foreground(10).Render("a\n\nb"), "\x1b[92ma\x1b[0m\n\n\x1b[92mb\x1b[0m");
  EXPECT_EQ(Style().Render("a\nbc\n"), "a\nbc\n");
}

TEST_F(TermStyle, BorderAndPaddingMakeABlockAsWideAsItsWidestLine) {
  SetProfile(ColorProfile::kNone);
  const std::string box =
      Style().RoundedBorder(12).Padding(1, 2).Render("ab\n\xc3\xa4\n\xe6\x97\xa5x");
  EXPECT_EQ(box,
            "╭───────╮\n"
            "│       │\n"
            "│  ab   │\n"
            "│  ä    │\n"
            "│  日x  │\n"
            "│       │\n"
            "╰───────╯");
}

TEST_F(TermStyle, BorderDrawnInItsOwnColour) {
  SetProfile(ColorProfile::kAnsi16);
  EXPECT_EQ(Style().Bold().RoundedBorder(12).Render("hi"),
            "\x1b[94m╭──╮\x1b[0m\n"
            "\x1b[94m│\x1b[0m\x1b[1mhi\x1b[0m\x1b[94m│\x1b[0m\n"
            "\x1b[94m╰──╯\x1b[0m");
}

TEST_F(TermStyle, VerticalPaddingAddsBlankLinesOfTheTextsWidth) {
  SetProfile(ColorProfile::kAnsi16);
  EXPECT_EQ(Style().Bold().Foreground(12).Padding(1, 0).Render("Title"),
            "     \n\x1b[1;94mTitle\x1b[0m\n     ");
}

TEST(TermStyleProfile, DetectionRule) {
  EXPECT_EQ(ProfileFor(false, "xterm-256color", false, ""), ColorProfile::kNone);
  EXPECT_EQ(ProfileFor(true, "dumb", false, ""), ColorProfile::kNone);
  EXPECT_EQ(ProfileFor(true, "", false, ""), ColorProfile::kNone);
  EXPECT_EQ(ProfileFor(true, "xterm-256color", true, ""), ColorProfile::kNone);
  EXPECT_EQ(ProfileFor(true, "xterm-256color", false, ""), ColorProfile::kAnsi256);
  EXPECT_EQ(ProfileFor(true, "xterm", false, "truecolor"), ColorProfile::kAnsi256);
  EXPECT_EQ(ProfileFor(true, "xterm", false, ""), ColorProfile::kAnsi16);
  EXPECT_EQ(ProfileFor(true, "linux", false, ""), ColorProfile::kAnsi16);
}

}  // namespace
}  // namespace cutledger::term
