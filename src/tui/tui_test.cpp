// The interface's loop: construction, timers, connection results, the daily
// reset and quitting, driven through Update as the runtime would.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "files.h"
#include "tui/styles.h"
#include "tui/tui_testing.h"

namespace cutledger {
namespace {

namespace fs = std::filesystem;
using testing::StatsFiles;
using testing::TuiTest;

bool IsQuit(const tuiCmd& cmd) {
  return cmd.parts.size() == 1 && cmd.parts[0].kind == tuiCmd::Part::kQuit;
}

bool IsTimer(const tuiCmd& cmd, std::chrono::nanoseconds delay) {
  return cmd.parts.size() == 1 && cmd.parts[0].kind == tuiCmd::Part::kTimer &&
         cmd.parts[0].delay == delay;
}

TEST_F(TuiTest, NewModelStartsConnectingInNormalMode) {
  // NewModel scans "06:45" into hour 6 and minute 45, and keeps the config and its path as they
  // were given.
  config_.ResetTime = "06:45";
  Build();
  EXPECT_TRUE(m_.connecting);
  EXPECT_EQ(m_.mode, modeNormal);
  EXPECT_EQ(m_.cursor, 0);
  EXPECT_EQ(m_.statusMsg, "");
  EXPECT_EQ(m_.resetHour, 6);
  EXPECT_EQ(m_.resetMinute, 45);
  EXPECT_EQ(m_.config, config_);
  EXPECT_EQ(m_.configPath, configPath_);
}

TEST_F(TuiTest, UnreadableResetTimeTakesWhatMatched) {
  // Each case gives the text and the hour and minute the test expects: "abc" leaves both at 0, "7"
  // fills only the hour, and "" never reaches ScanResetTime because NewModel checks for an empty
  // ResetTime first.
  for (auto [text, hour, minute] : {std::tuple{"abc", 0, 0}, {"7", 7, 0}, {"", 0, 0}}) {
    config_.ResetTime = text;
    Build();
    EXPECT_EQ(m_.resetHour, hour) << text;
    EXPECT_EQ(m_.resetMinute, minute) << text;
  }
}

TEST_F(TuiTest, InitStartsTheRefreshAndTheFirstConnection) {
  // The housekeeper is started here so that the connect Init hands to it actually runs; Flush then
  // waits up to ten seconds for that work to finish.
  housekeeper_->Start();
  tuiCmd cmd = m_.Init();
  EXPECT_TRUE(IsTimer(cmd, std::chrono::milliseconds(150)));
  // Calling the timer's callback with a default time point checks that it yields a tickMsg, the
  // message that keeps the refresh going.
  EXPECT_TRUE(std::holds_alternative<tickMsg>(cmd.parts[0].timer({})));
  ASSERT_TRUE(housekeeper_->Flush(std::chrono::seconds(10)));
  EXPECT_EQ(source_->connects, 1);
  // The connect result reaches the model only when tick drains the housekeeper's reports, so
  // connecting stays true until this Tick.
  Tick();
  EXPECT_FALSE(m_.connecting);
  EXPECT_EQ(m_.statusMsg, "Connected to tsl");
}

TEST_F(TuiTest, TickTakesASnapshotAndSchedulesTheNext) {
  // Camera 2 goes live before any tick; the first tick copies the tracker's figures, where row
  // index 1 is camera 2.
  source_->Set(2);
  auto cmd = Send(tickMsg{});
  EXPECT_TRUE(IsTimer(cmd, std::chrono::milliseconds(150)));
  ASSERT_EQ(m_.stats.Cameras.size(), 3u);
  EXPECT_TRUE(m_.stats.Cameras[1].IsLive);
  EXPECT_TRUE(tracker_->IsConnected());
  // Five seconds later camera 3 takes over, and the tracker counts that as the one cut.
  clock_->Advance(std::chrono::seconds(5));
  source_->Set(3);
  Tick();
  EXPECT_EQ(m_.stats.TotalCuts, 1);
  EXPECT_TRUE(m_.stats.Cameras[2].IsLive);
  EXPECT_EQ(m_.mode, modeNormal);
}

// The source tells the tracker, not the screen: with no tick at all the
// figures are counted, and the next tick only shows them.
TEST_F(TuiTest, CountingGoesOnWithoutTicks) {
  Tick();
  source_->Set(1);
  source_->Set(2);
  source_->Set(3);
  // The tracker already counts two cuts from the three changes, while the model still holds the 0
  // copied at the earlier tick.
  EXPECT_EQ(tracker_->GetStats().TotalCuts, 2);
  EXPECT_EQ(m_.stats.TotalCuts, 0);
  Tick();
  EXPECT_EQ(m_.stats.TotalCuts, 2);
}

// OBS and vMix links go on trying after a failed first attempt: once the
// source is connected, the failure is no longer shown.
TEST_F(TuiTest, ALinkThatCameUpByItselfClearsTheFailure) {
  housekeeper_->Start();
  // The source reports itself down and its connect fails, so the first report is a failure.
  source_->SetConnected(false);
  source_->FailConnect("obs: connect 127.0.0.1:4455: Connection refused");
  m_.Init();
  ASSERT_TRUE(housekeeper_->Flush(std::chrono::seconds(10)));
  Tick();
  ASSERT_TRUE(m_.connErr);
  Tick();
  // tick clears the failure only when tracker->IsConnected() is true, and it stays false here.
  EXPECT_TRUE(m_.connErr) << "still down";

  source_->Set(1);
  source_->SetConnected(true);
  // With data arriving and the link up, tick replays a successful result, which clears connErr and
  // writes the connected status.
  Tick();
  EXPECT_FALSE(m_.connErr);
  EXPECT_EQ(m_.statusMsg, "Connected to tsl");
}

TEST_F(TuiTest, ConnectionFailureOffersReconnect) {
  // Colour is on so that the comparisons cover the escape codes of errorStyle and statusStyle.
  term::SetProfile(term::ColorProfile::kAnsi256);
  housekeeper_->Start();
  source_->FailConnect("atem connect: dial udp: no route");
  m_.Init();
  ASSERT_TRUE(housekeeper_->Flush(std::chrono::seconds(10)));
  Tick();
  EXPECT_FALSE(m_.connecting);
  ASSERT_TRUE(m_.connErr);
  EXPECT_EQ(m_.statusMsg, errorStyle.Render("Connection failed: atem connect: dial udp: no route"));

  // "c" starts one attempt; while it runs "c" does nothing.
  source_->FailConnect("still down");
  // The first press returns an empty command, sets connecting and blanks the status, but leaves
  // the old error in place.
  EXPECT_TRUE(Send(term::Key{"c"}).empty());
  EXPECT_TRUE(m_.connecting);
  EXPECT_EQ(m_.statusMsg, "");
  EXPECT_TRUE(m_.connErr) << "the error stays until the result arrives";
  // This press comes while connecting is still true, so the count ends at 2, not 3.
  Send(term::Key{"c"});
  ASSERT_TRUE(housekeeper_->Flush(std::chrono::seconds(10)));
  EXPECT_EQ(source_->connects, 2);
  Tick();
  EXPECT_EQ(m_.statusMsg, errorStyle.Render("Connection failed: still down"));

  // With the error text cleared, ConnectingSource::Connect returns success on the next attempt.
  source_->FailConnect("");
  Send(term::Key{"c"});
  ASSERT_TRUE(housekeeper_->Flush(std::chrono::seconds(10)));
  Tick();
  EXPECT_FALSE(m_.connErr);
  EXPECT_EQ(m_.statusMsg, statusStyle.Render("Connected to tsl"));
  // With the link up and connErr cleared, "c" starts no attempt, so the count stays at 3.
  Send(term::Key{"c"});
  ASSERT_TRUE(housekeeper_->Flush(std::chrono::seconds(10)));
  EXPECT_EQ(source_->connects, 3) << "no reconnect while connected";
  EXPECT_FALSE(m_.connecting);
}

TEST_F(TuiTest, DailyResetReportsShowInTheStatusLine) {
  term::SetProfile(term::ColorProfile::kAnsi256);
  config_.ResetTime = "10:00";  // the fake clock starts at 10:00
  Build();
  // RunTimers runs the housekeeper's timed work once; because the reset time equals the clock, the
  // daily reset saves one stats file.
  housekeeper_->RunTimers();
  Tick();
  auto files = StatsFiles(config_.OutputDir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(m_.statusMsg, statusStyle.Render("Auto-reset: saved to " + files[0]));
  // The EDL path is the stats file name with its last five characters replaced by ".edl".
  auto edl = ReadFile(files[0].substr(0, files[0].size() - 5) + ".edl");
  ASSERT_TRUE(edl) << "no EDL beside " << files[0];
  EXPECT_TRUE(edl->starts_with("TITLE: cuts_")) << *edl;

  // A file where the output folder should be makes every save fail.
  config_.OutputDir = dir_ + "/blocked";
  // A plain file at the output path stands where the folder must be, so the reset's save fails.
  ASSERT_TRUE(WriteFileAtomic(config_.OutputDir, "x"));
  Build();
  housekeeper_->RunTimers();
  Tick();
  // RenderedIn strips errorStyle's codes, so only the start of the text is checked; the rest comes
  // from the file system's error.
  auto shownText = testing::RenderedIn(errorStyle, m_.statusMsg);
  ASSERT_TRUE(shownText) << m_.statusMsg;
  EXPECT_TRUE(shownText->starts_with("Auto-save failed: ")) << *shownText;
}

TEST_F(TuiTest, QuitSavesClosesAndEndsTheRun) {
  // Build gives each key a fresh model, and remove_all at the end of each pass keeps the first
  // pass's current.json from satisfying the second.
  for (std::string key : {"q", "ctrl+c"}) {
    Build();
    housekeeper_->Start();
    source_->Set(3);
    Tick();
    clock_->Advance(std::chrono::seconds(2));
    // Camera 3, then camera 1 two seconds later, gives one cut, and the quit's save must write it
    // to current.json.
    source_->Set(1);
    Tick();
    auto cmd = Send(term::Key{key});
    EXPECT_TRUE(IsQuit(cmd)) << key;
    EXPECT_TRUE(m_.quitting);
    EXPECT_EQ(m_.View(), "");
    ASSERT_TRUE(housekeeper_->Flush(std::chrono::seconds(10)));
    // The source is closed through the housekeeper, so the count is read only after Flush.
    EXPECT_EQ(source_->closes, 1);
    auto current = ReadFile(config_.OutputDir + "/current.json");
    ASSERT_TRUE(current) << key;
    EXPECT_NE(current->find("\"total_cuts\": 1"), std::string::npos) << *current;
    fs::remove_all(config_.OutputDir);
  }
}

TEST_F(TuiTest, QuitKeysOnlyWorkInNormalMode) {
  Tick();
  // In name editing, ctrl+c does not quit and the source stays open.
  Keys({"e", "ctrl+c"});
  EXPECT_FALSE(m_.quitting);
  EXPECT_EQ(m_.mode, modeEditName);
  EXPECT_EQ(source_->closes, 0);
  // esc returns to normal mode, where ctrl+c quits.
  Keys({"esc"});
  EXPECT_TRUE(IsQuit(Send(term::Key{"ctrl+c"})));
}

TEST_F(TuiTest, OtherMessagesChangeNothing) {
  Tick();
  model before = m_;
  // Update has no branch for WindowSize, so the model comes back unchanged with an empty command.
  auto cmd = Send(term::WindowSize{120, 40});
  EXPECT_TRUE(cmd.empty());
  EXPECT_EQ(m_.View(), before.View());
}

TEST_F(TuiTest, TimerMessagesKeepTheMode) {
  Tick();
  // "a" enters the add-name mode; neither tick nor a connect result touches mode.
  Keys({"a"});
  Send(tickMsg{});
  Send(connectResultMsg{});
  EXPECT_EQ(m_.mode, modeAddName);
}

}  // namespace
}  // namespace cutledger
