// The main screen: every piece in its place, columns where crews expect them,
// the help line of each mode and the styles of the cells.

#include <gtest/gtest.h>

#include "problems.h"
#include "text.h"
#include "tui/styles.h"
#include "tui/tui_testing.h"
#include "version.h"

namespace cutledger {
namespace {

using testing::Lines;
using testing::TuiTest;

// The test rebuilds the rule from its own constant, so that a changed width or character in the
// view fails here.
const std::string kSep = [] {
  std::string s;
  for (int i = 0; i < 68; i++) s += "\u2500";
  return s;
}();

const std::string kHelp =
    "  [j/k] navigate  [e] edit name  [i] edit id  [a] add  [d] delete  [s] save  [r] reset  [S] "
    "settings  [q] quit";

// The helper builds the same OSC 8 sequence as the view, so the expected lines can spell the links
// out.
std::string Link(const std::string& url) {
  return "\x1b]8;;" + url + "\x1b\\" + url + "\x1b]8;;\x1b\\";
}

// Index of the first line equal to `line`, or -1.
int IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i] == line) return int(i);
  return -1;
}

class TuiViewTest : public TuiTest {
 protected:
  // Camera 2 on air for 5 s after one cut at 10:00:05 local time.
  void OneCut() {
    // The test switches to camera 1, then camera 2 five seconds later for one cut; the last Tick,
    // five seconds after that, gives camera 2 five seconds on air.
    source_->Set(1);
    Tick();
    clock_->Advance(std::chrono::seconds(5));
    source_->Set(2);
    Tick();
    clock_->Advance(std::chrono::seconds(5));
    Tick();
  }
};

TEST_F(TuiViewTest, WholeScreenInOrder) {
  OneCut();
  // A successful result clears connecting; with data flowing, the title reads Connected.
  Send(connectResultMsg{});
  m_.statusMsg = "Saved to x";
  auto lines = Lines(m_.View());
  std::vector<std::string> want = {
      "Shotrally  Connected",
      kSep,
      "",
      "   ID   Camera               Status   Duration     Cuts     "
      "  %   ",
      ">  1    Cam 1                  off   00:00:00     0          0.0%",
      "   2    Cam 2                 LIVE   00:00:05     1        100.0%",
      "   3    Cam 3                  off   00:00:00     0          0.0%",
      "",
      kSep,
      "  Total cuts: 1           Avg between cuts: 00:00:05",
      "  Session started: 10:00:05    Dashboard: " + Link("http://localhost:8080"),
      kSep,
      "",
      "  Saved to x",
      kHelp,
      "",
  };
  // The screen must have at least one line beyond want, to hold the footer.
  ASSERT_GE(lines.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(lines[i], want[i]) << "line " << i;
  // The footer: two texts, the second a hyperlink; then the screen ends.
  EXPECT_NE(lines[want.size()].find("\x1b]8;;https://"), std::string::npos);
  EXPECT_NE(lines[want.size()].find(Link(std::string(ProjectURL))), std::string::npos)
      << "the project address set at build time";
  // Lines turns the final "\n" into a trailing empty string, so the count is want plus the footer
  // plus that empty string.
  EXPECT_EQ(lines.size(), want.size() + 2);
  EXPECT_EQ(lines.back(), "");
}

TEST_F(TuiViewTest, CellsStartInTheirColumns) {
  OneCut();
  auto lines = Lines(m_.View());
  const std::string& header = lines[3];
  // The header's positions come from the cell widths: 3 leading spaces, then 4 plus 1 puts Camera
  // at 8, 8+20+1 gives 29, 29+8+1 gives 38, 38+12+1 gives 51, and 51+8+1 gives 60.
  EXPECT_EQ(header.find("ID"), 3u);
  EXPECT_EQ(header.find("Camera"), 8u);
  EXPECT_EQ(header.find("Status"), 29u);
  EXPECT_EQ(header.find("Duration"), 38u);
  EXPECT_EQ(header.find("Cuts"), 51u);
  EXPECT_EQ(header.find("  %"), 60u);
  const std::string& row = lines[5];
  // In the row, the marker "  " plus a space puts the ID at 3; the duration sits at 29+6+2=37
  // after the two spaces, Cuts at 37+12+1=50, and "{:5.1f}" fills 59 onward with "100.0".
  EXPECT_EQ(row.find("2"), 3u);
  EXPECT_EQ(row.find("Cam 2"), 8u);
  EXPECT_EQ(row.find("LIVE"), 30u);  // " LIVE " starts at 29
  EXPECT_EQ(row.find("00:00:05"), 37u);
  EXPECT_EQ(row.find("1 "), 50u);
  EXPECT_EQ(row.find("100.0%"), 59u);
}

TEST_F(TuiViewTest, ConnectionIndicatorInOrder) {
  auto title = [&] { return Lines(m_.View())[0]; };
  EXPECT_EQ(title(), "Shotrally  Connecting...");
  // An error shows Disconnected; a later success with no data yet falls back to Waiting.
  Send(connectResultMsg{Error{"boom"}});
  EXPECT_EQ(title(), "Shotrally  Disconnected");
  Send(connectResultMsg{});
  EXPECT_EQ(title(), "Shotrally  Waiting for data...");
  source_->Set(1);
  Tick();
  EXPECT_EQ(title(), "Shotrally  Connected");
  // After Lose, the tracker reports no connection; with connErr clear, the title shows Waiting,
  // not Disconnected.
  source_->Lose();
  Tick();
  EXPECT_EQ(title(), "Shotrally  Waiting for data...");
}

TEST_F(TuiViewTest, StylesOfTheCells) {
  term::SetProfile(term::ColorProfile::kAnsi256);
  OneCut();
  Send(connectResultMsg{});
  std::string view = m_.View();
  EXPECT_EQ(Lines(view)[0], titleStyle.Render("Shotrally") + "  " + connStyle.Render("Connected"));
  EXPECT_NE(view.find(headerStyle.Render(
                "   ID   Camera               Status   Duration     Cuts       %   ")),
            std::string::npos);
  // Only the marker is styled; the space and the padded ID follow it as plain text.
  EXPECT_NE(view.find(cursorStyle.Render("> ") + " 1    Cam 1"), std::string::npos);
  EXPECT_NE(view.find(liveStyle.Render(" LIVE ")), std::string::npos);
  EXPECT_NE(view.find(dimStyle.Render("  off ")), std::string::npos);
  EXPECT_NE(view.find(dimStyle.Render(kHelp)), std::string::npos);
  EXPECT_NE(Lines(view)[0].find("\x1b["), std::string::npos) << "colour must be on in this test";

  Send(connectResultMsg{Error{"x"}});
  EXPECT_EQ(Lines(m_.View())[0],
            titleStyle.Render("Shotrally") + "  " + disconnStyle.Render("Disconnected"));
  // Setting connecting directly outranks the error stored just before.
  m_.connecting = true;
  EXPECT_EQ(Lines(m_.View())[0],
            titleStyle.Render("Shotrally") + "  " + statusStyle.Render("Connecting..."));
}

TEST_F(TuiViewTest, HelpLinePerModeAndConnection) {
  Tick();
  struct Case {
    viewMode mode;
    bool failed;
    std::string help;
  } cases[] = {
      {modeNormal, false, kHelp},
      {modeNormal, true, kHelp + "  [c] reconnect"},
      {modeEditName, true, "  Editing name: type to edit, [enter] save, [esc] cancel"},
      {modeEditID, false, "  Editing ID: type digits, [enter] save, [esc] cancel"},
      {modeAddName, true, "  Adding camera: [enter] next/confirm, [esc] cancel"},
      {modeAddID, false, "  Adding camera: [enter] next/confirm, [esc] cancel"},
      {modeConfirmDelete, true, kHelp + "  [c] reconnect"},
      {modeConfirmReset, false, kHelp},
      {modeSettings, true, kHelp + "  [c] reconnect"},
      {modeSettingsEdit, false, kHelp},
      {viewMode(42), false, kHelp},
  };
  // Each case changes a copy of the ticked model, so no case leaks into the next.
  for (const auto& c : cases) {
    model v = m_;
    v.mode = c.mode;
    v.connecting = false;
    // connErr matters only in modes that reach the default help, which is why the edit and add
    // lines stay the same when it is set.
    if (c.failed) v.connErr = Error{"down"};
    auto lines = Lines(v.View());
    EXPECT_NE(IndexOf(lines, c.help), -1) << "mode " << c.mode << " failed " << c.failed;
  }
}

TEST_F(TuiViewTest, PromptsReplaceTheStatusLine) {
  Tick();
  m_.statusMsg = "old news";
  // "j" moves to camera 2 and "d" asks to delete it; the prompt takes the place of "old news".
  Keys({"j", "d"});
  auto lines = Lines(m_.View());
  int prompt = IndexOf(lines, "  Delete camera \"Cam 2\" (ID 2)? [y] confirm  [n/esc] cancel");
  ASSERT_NE(prompt, -1);
  EXPECT_EQ(lines[prompt + 1], kHelp);
  // "n" cancels the delete and "r" asks to confirm the reset.
  Keys({"n", "r"});
  lines = Lines(m_.View());
  prompt = IndexOf(lines, "  Reset all stats? [r] confirm  [n/esc] cancel");
  ASSERT_NE(prompt, -1);
  EXPECT_EQ(IndexOf(lines, "  old news"), -1);

  term::SetProfile(term::ColorProfile::kAnsi256);
  EXPECT_NE(
      m_.View().find(errorStyle.Render("  Reset all stats? [r] confirm  [n/esc] cancel") + "\n"),
      std::string::npos);
}

// A background failure stays on the screen, in the error style above the
// status line, from the refresh after it begins to the refresh after it clears.
TEST_F(TuiViewTest, ProblemsStayOnTheScreenUntilTheyClear) {
  // The test calls ClearProblems at its start and its end, because problems live outside the
  // fixture's model and would carry into other tests.
  ClearProblems();
  term::SetProfile(term::ColorProfile::kAnsi256);
  Tick();
  m_.statusMsg = "Saved to x";
  // The failure is recorded now, but the screen shows it only after the next Tick copies
  // CurrentProblems.
  ReportStep("saving current.json", Result<void>(Fail("replacing stats file: disk full")));
  Tick();
  const std::string shown =
      "  " + errorStyle.Render("Problem: saving current.json: replacing stats file: disk full");
  auto lines = Lines(m_.View());
  int at = IndexOf(lines, shown);
  ASSERT_NE(at, -1) << m_.View();
  // Problem lines come before the status line.
  EXPECT_EQ(lines[at + 1], "  Saved to x");
  Tick();  // still failing: still shown
  EXPECT_NE(IndexOf(Lines(m_.View()), shown), -1);
  ReportStep("saving current.json", Result<void>{});
  Tick();
  EXPECT_EQ(m_.View().find("Problem:"), std::string::npos);
  ClearProblems();
}

TEST_F(TuiViewTest, DeletePromptLeftOutWithoutARow) {
  Tick();
  m_.mode = modeConfirmDelete;
  // Cursor 7 points past the three cameras, so selectedRow finds no row.
  m_.cursor = 7;
  std::string view = m_.View();
  EXPECT_EQ(view.find("Delete camera"), std::string::npos);
  EXPECT_NE(view.find(kHelp), std::string::npos);
}

TEST_F(TuiViewTest, NoCamerasLeavesTheTableEmpty) {
  config_.Cameras = std::vector<CameraConfig>{};
  Build();
  Tick();
  auto lines = Lines(m_.View());
  EXPECT_TRUE(lines[3].starts_with("   ID"));
  // With no cameras, the header is followed directly by the blank line before the lower rule.
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], kSep);
}

TEST_F(TuiViewTest, WideValuesShiftTheirRow) {
  config_.Cameras =
      std::vector<CameraConfig>{{12345, "A very long camera name here"}, {2, "K\u00e4mera \u00fc"}};
  Build();
  Tick();
  auto lines = Lines(m_.View());
  // PadRight never cuts: the five-digit ID and the 28-character name each overflow their cells and
  // push the rest of the row right.
  EXPECT_EQ(lines[4], ">  12345 A very long camera name here   off   00:00:00     0          0.0%");
  // Padded by characters, not bytes: the status cell stays in column 29.
  EXPECT_EQ(lines[5], "   2    K\u00e4mera \u00fc" + std::string(15, ' ') +
                          "off   00:00:00     0          0.0%");
  // "ä" and "ü" are two bytes each, yet the cell up to the status still counts 29 code points.
  EXPECT_EQ(CodePoints(lines[5].substr(0, lines[5].find("  off"))), 29u);
}

TEST_F(TuiViewTest, SessionLineWithResetTimeAndConfiguredPort) {
  // The reset time is shown exactly as written, with no reformatting, and the link uses the
  // configured port.
  config_.ResetTime = "6:5";
  config_.WebPort = 9090;
  Build();
  Tick();
  auto lines = Lines(m_.View());
  EXPECT_EQ(lines[10], "  Session started: 00:00:00    Auto-reset at: 6:5    Dashboard: " +
                           Link("http://localhost:9090"));
}

TEST_F(TuiViewTest, EditRowsShowTheBuffer) {
  Tick();
  // The buffer starts as "Cam 1"; backspace drops the "1" and the typed "X" gives "Cam X", padded
  // to 20 characters before the underscore.
  Keys({"e", "backspace"});
  Type("X");
  auto lines = Lines(m_.View());
  EXPECT_EQ(lines[4], ">  1    Cam X               _   off   00:00:00     0          0.0%");
  Keys({"esc", "j", "i"});
  Type("7");
  lines = Lines(m_.View());
  // The ID buffer starts as "2"; typing 7 gives "27", padded to 4 characters plus the underscore,
  // which moves the name one column right.
  EXPECT_EQ(lines[5], ">  27  _ Cam 2                  off   00:00:00     0          0.0%");
  Keys({"esc", "a"});
  Type("Crane");
  lines = Lines(m_.View());
  EXPECT_EQ(lines[7], ">      Crane               _  (enter name)");
  EXPECT_EQ(lines[8], "");
  // enter keeps "Crane" as the name and moves to the ID step.
  Keys({"enter"});
  Type("12");
  lines = Lines(m_.View());
  EXPECT_EQ(lines[7], ">      Crane                ID: 12_");

  term::SetProfile(term::ColorProfile::kAnsi256);
  EXPECT_NE(m_.View().find(editStyle.Render("ID: 12_")), std::string::npos);
}

TEST_F(TuiViewTest, SettingsBoxFollowsTheFooter) {
  Tick();
  // "S" opens settings, which keep the normal help line.
  Keys({"S"});
  auto lines = Lines(m_.View());
  int help = IndexOf(lines, kHelp);
  ASSERT_NE(help, -1);
  EXPECT_EQ(lines[help + 1], "");
  EXPECT_NE(lines[help + 2].find("https://"), std::string::npos);  // footer
  EXPECT_EQ(lines[help + 3], "");
  // The settings box starts after a blank line, at its rounded top-left corner.
  EXPECT_TRUE(lines[help + 4].starts_with("\u256d")) << lines[help + 4];
}

TEST_F(TuiViewTest, QuittingDrawsNothing) {
  Tick();
  m_.quitting = true;
  EXPECT_EQ(m_.View(), "");
}

}  // namespace
}  // namespace cutledger
