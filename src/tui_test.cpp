// The interface's loop: construction, timers, connection results, the daily
// reset and quitting, driven through Update as the runtime would.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "files.h"
#include "styles.h"
#include "tui_testing.h"

namespace cutledger {
namespace {

namespace fs = std::filesystem;
using testing::TuiTest;

// Statistics files (stats_*.json) in a folder.
std::vector<std::string> StatsFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // Statistics files only: each has its edit decision list beside it.
    if (name.starts_with("stats_") && name.ends_with(".json")) out.push_back(entry.path().string());
  }
  return out;
}

// Runs the background task of a command as the runtime would and returns its message.
std::optional<tuiMsg> RunTask(const tuiCmd& cmd) {
  for (const auto& part : cmd.parts)
    if (part.kind == tuiCmd::Part::kRun) return part.task();
  return std::nullopt;
}

bool IsQuit(const tuiCmd& cmd) {
  return cmd.parts.size() == 1 && cmd.parts[0].kind == tuiCmd::Part::kQuit;
}

bool IsTimer(const tuiCmd& cmd, std::chrono::nanoseconds delay) {
  return cmd.parts.size() == 1 && cmd.parts[0].kind == tuiCmd::Part::kTimer && cmd.parts[0].delay == delay;
}

TEST(TuiScanResetTime, ReadsWhatMatches) {
  struct Case {
    std::string text;
    bool ok;
    int hour, minute;
  } cases[] = {
      {"06:30", true, 6, 30}, {"7:5", true, 7, 5},    {" 7: 5 tail", true, 7, 5}, {"23:59", true, 23, 59},
      {"7", false, 7, 0},     {"abc", false, 0, 0},   {"7 :5", false, 7, 0},      {"+7:-5", true, 7, -5},
      {"", false, 0, 0},      {"99999999999:1", false, 0, 0},
  };
  for (const auto& c : cases) {
    int hour = 0, minute = 0;
    EXPECT_EQ(scanResetTime(c.text, hour, minute), c.ok) << c.text;
    EXPECT_EQ(hour, c.hour) << c.text;
    EXPECT_EQ(minute, c.minute) << c.text;
  }
}

TEST(TuiParseDecimal, WholeSignedIntegersOnly) {
  EXPECT_EQ(parseDecimal("007"), 7);
  EXPECT_EQ(parseDecimal("+12"), 12);
  EXPECT_EQ(parseDecimal("-3"), -3);
  EXPECT_EQ(parseDecimal("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseDecimal("-9223372036854775808"), INT64_MIN);
  for (std::string bad : {"", "+", "-", "5x", " 5", "5 ", "9223372036854775808", "0x10", "1.5"})
    EXPECT_EQ(parseDecimal(bad), std::nullopt) << bad;
}

TEST(TuiDropLastChar, RemovesWholeCharacters) {
  EXPECT_EQ(dropLastChar(""), "");
  EXPECT_EQ(dropLastChar("ab"), "a");
  EXPECT_EQ(dropLastChar("Kamera \xC3\xBC"), "Kamera ");          // ü
  EXPECT_EQ(dropLastChar("x\xE2\x94\x80"), "x");                  // ─
  EXPECT_EQ(dropLastChar("x\xF0\x9F\x8E\xA5"), "x");              // a four-byte emoji
  EXPECT_EQ(dropLastChar("x\xA9"), "x");                          // a stray continuation byte
  EXPECT_EQ(dropLastChar("x\xC3"), "x");                          // a cut sequence
}

TEST_F(TuiTest, NewModelStartsConnectingInNormalMode) {
  config.ResetTime = "06:45";
  Build();
  EXPECT_TRUE(m.connecting);
  EXPECT_EQ(m.lastResetDay, -1);
  EXPECT_EQ(m.mode, modeNormal);
  EXPECT_EQ(m.cursor, 0);
  EXPECT_EQ(m.statusMsg, "");
  EXPECT_EQ(m.resetHour, 6);
  EXPECT_EQ(m.resetMinute, 45);
  EXPECT_EQ(m.config, config);
  EXPECT_EQ(m.configPath, configPath);
}

TEST_F(TuiTest, UnreadableResetTimeTakesWhatMatched) {
  for (auto [text, hour, minute] : {std::tuple{"abc", 0, 0}, {"7", 7, 0}, {"", 0, 0}}) {
    config.ResetTime = text;
    Build();
    EXPECT_EQ(m.resetHour, hour) << text;
    EXPECT_EQ(m.resetMinute, minute) << text;
  }
}

TEST_F(TuiTest, InitStartsTickAutoSaveAndConnect) {
  tuiCmd cmd = m.Init();
  ASSERT_EQ(cmd.parts.size(), 3u);
  int timers150 = 0, timers30 = 0, runs = 0;
  for (const auto& part : cmd.parts) {
    if (part.kind == tuiCmd::Part::kTimer && part.delay == std::chrono::milliseconds(150)) timers150++;
    if (part.kind == tuiCmd::Part::kTimer && part.delay == std::chrono::seconds(30)) timers30++;
    if (part.kind == tuiCmd::Part::kRun) runs++;
  }
  EXPECT_EQ(timers150, 1);
  EXPECT_EQ(timers30, 1);
  EXPECT_EQ(runs, 1);
  auto msg = RunTask(cmd);
  ASSERT_TRUE(msg && std::holds_alternative<connectResultMsg>(*msg));
  EXPECT_FALSE(std::get<connectResultMsg>(*msg).err);
  EXPECT_EQ(source->connects, 1);
}

TEST_F(TuiTest, TimersDeliverTheirMessages) {
  auto tick = tickCmd();
  ASSERT_TRUE(IsTimer(tick, std::chrono::milliseconds(150)));
  EXPECT_TRUE(std::holds_alternative<tickMsg>(tick.parts[0].timer({})));
  auto save = autoSaveCmd();
  ASSERT_TRUE(IsTimer(save, std::chrono::seconds(30)));
  EXPECT_TRUE(std::holds_alternative<autoSaveMsg>(save.parts[0].timer({})));
}

TEST_F(TuiTest, TickPollsAndTakesASnapshotAndSchedulesTheNext) {
  source->Set(2);
  auto cmd = Send(tickMsg{});
  EXPECT_TRUE(IsTimer(cmd, std::chrono::milliseconds(150)));
  ASSERT_EQ(m.stats.Cameras.size(), 3u);
  EXPECT_TRUE(m.stats.Cameras[1].IsLive);
  EXPECT_TRUE(tracker->IsConnected());
  clock->Advance(std::chrono::seconds(5));
  source->Set(3);
  Tick();
  EXPECT_EQ(m.stats.TotalCuts, 1);
  EXPECT_TRUE(m.stats.Cameras[2].IsLive);
  EXPECT_EQ(m.mode, modeNormal);
}

TEST_F(TuiTest, AutoSaveWritesCurrentStatsAndRestartsTheTimer) {
  source->Set(1);
  Tick();
  auto cmd = Send(autoSaveMsg{});
  EXPECT_TRUE(IsTimer(cmd, std::chrono::seconds(30)));
  auto text = ReadFile(config.OutputDir + "/current.json");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->find("\"Cam 1\""), std::string::npos);
  EXPECT_EQ(m.statusMsg, "");
}

TEST_F(TuiTest, ConnectionFailureOffersReconnect) {
  term::SetProfile(term::ColorProfile::kAnsi256);
  Send(connectResultMsg{Error{"atem connect: dial udp: no route"}});
  EXPECT_FALSE(m.connecting);
  ASSERT_TRUE(m.connErr);
  EXPECT_EQ(m.statusMsg, errorStyle.Render("Connection failed: atem connect: dial udp: no route"));

  // "c" starts one attempt; while it runs "c" does nothing.
  source->FailConnect("still down");
  auto cmd = Send(term::Key{"c"});
  EXPECT_TRUE(m.connecting);
  EXPECT_EQ(m.statusMsg, "");
  EXPECT_TRUE(m.connErr) << "the error stays until the result arrives";
  auto again = Send(term::Key{"c"});
  EXPECT_TRUE(again.empty());

  auto result = RunTask(cmd);
  ASSERT_TRUE(result);
  Send(*result);
  EXPECT_EQ(source->connects, 1);
  EXPECT_EQ(m.statusMsg, errorStyle.Render("Connection failed: still down"));

  source->FailConnect("");
  result = RunTask(Send(term::Key{"c"}));
  ASSERT_TRUE(result);
  Send(*result);
  EXPECT_FALSE(m.connErr);
  EXPECT_EQ(m.statusMsg, statusStyle.Render("Connected to tsl"));
  EXPECT_TRUE(Send(term::Key{"c"}).empty()) << "no reconnect while connected";
  EXPECT_FALSE(m.connecting);
}

TEST_F(TuiTest, ResetRunsOnceInTheConfiguredMinute) {
  config.ResetTime = "10:05";
  Build();
  source->Set(1);
  Tick();
  clock->Advance(std::chrono::seconds(3));
  source->Set(2);
  Tick();
  ASSERT_EQ(m.stats.TotalCuts, 1);

  testing::SetLocal(*clock, 2026, 3, 14, 10, 4, 59);
  Tick();
  EXPECT_EQ(StatsFiles(config.OutputDir).size(), 0u);

  term::SetProfile(term::ColorProfile::kAnsi256);
  testing::SetLocal(*clock, 2026, 3, 14, 10, 5, 0);
  Tick();
  auto files = StatsFiles(config.OutputDir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(m.lastResetDay, 14);
  EXPECT_EQ(m.statusMsg, statusStyle.Render("Auto-reset: saved to " + files[0]));
  EXPECT_EQ(m.stats.TotalCuts, 1) << "the snapshot of this tick is kept";
  auto saved = ReadFile(files[0]);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"total_cuts\": 1"), std::string::npos) << *saved;
  auto edl = ReadFile(files[0].substr(0, files[0].size() - 5) + ".edl");
  ASSERT_TRUE(edl) << "no EDL beside " << files[0];
  EXPECT_TRUE(edl->starts_with("TITLE: cuts_")) << *edl;

  testing::SetLocal(*clock, 2026, 3, 14, 10, 5, 40);
  Tick();
  EXPECT_EQ(m.stats.TotalCuts, 0) << "the next tick shows the zeroed figures";
  EXPECT_EQ(StatsFiles(config.OutputDir).size(), 1u) << "once per day";

  m.statusMsg.clear();
  testing::SetLocal(*clock, 2026, 3, 15, 10, 5, 1);
  Tick();
  EXPECT_EQ(m.lastResetDay, 15) << "again the next day";
  EXPECT_TRUE(testing::RenderedIn(statusStyle, m.statusMsg).value_or("").starts_with("Auto-reset: saved to "));
}

TEST_F(TuiTest, ResetTimeAtStartResetsAtTheFirstTick) {
  config.ResetTime = "10:00";  // the fake clock starts at 10:00
  Build();
  Tick();
  EXPECT_EQ(StatsFiles(config.OutputDir).size(), 1u);
  EXPECT_TRUE(m.statusMsg.starts_with("Auto-reset: saved to "));
}

TEST_F(TuiTest, NoResetWithoutResetTime) {
  testing::SetLocal(*clock, 2026, 3, 15, 0, 0, 0);
  Tick();
  EXPECT_EQ(StatsFiles(config.OutputDir).size(), 0u);
  EXPECT_EQ(m.lastResetDay, -1);
}

TEST_F(TuiTest, FailedResetSaveKeepsFiguresAndIsNotRetriedThatDay) {
  // A file where the output folder should be makes every save fail.
  config.OutputDir = dir + "/blocked";
  ASSERT_TRUE(WriteFileAtomic(config.OutputDir, "x"));
  config.ResetTime = "10:30";
  Build();
  source->Set(1);
  Tick();
  clock->Advance(std::chrono::seconds(1));
  source->Set(2);
  Tick();

  term::SetProfile(term::ColorProfile::kAnsi256);
  testing::SetLocal(*clock, 2026, 3, 14, 10, 30, 0);
  Tick();
  auto shownText = testing::RenderedIn(errorStyle, m.statusMsg);
  ASSERT_TRUE(shownText) << m.statusMsg;
  EXPECT_TRUE(shownText->starts_with("Auto-save failed: ")) << *shownText;
  EXPECT_EQ(m.lastResetDay, 14);

  // Once the folder can be written, nothing happens until tomorrow.
  fs::remove(config.OutputDir);
  std::string shown = m.statusMsg;
  testing::SetLocal(*clock, 2026, 3, 14, 10, 30, 30);
  Tick();
  EXPECT_EQ(m.stats.TotalCuts, 1);
  EXPECT_EQ(m.statusMsg, shown);
  EXPECT_EQ(StatsFiles(config.OutputDir).size(), 0u);
}

TEST_F(TuiTest, QuitSavesClosesAndEndsTheRun) {
  for (std::string key : {"q", "ctrl+c"}) {
    Build();
    source->Set(3);
    Tick();
    clock->Advance(std::chrono::seconds(2));
    source->Set(1);
    Tick();
    auto cmd = Send(term::Key{key});
    EXPECT_TRUE(IsQuit(cmd)) << key;
    EXPECT_TRUE(m.quitting);
    EXPECT_EQ(source->closes, 1);
    EXPECT_EQ(m.View(), "");
    auto current = ReadFile(config.OutputDir + "/current.json");
    ASSERT_TRUE(current) << key;
    EXPECT_NE(current->find("\"total_cuts\": 1"), std::string::npos) << *current;
    fs::remove_all(config.OutputDir);
  }
}

TEST_F(TuiTest, QuitKeysOnlyWorkInNormalMode) {
  Tick();
  Keys({"e", "ctrl+c"});
  EXPECT_FALSE(m.quitting);
  EXPECT_EQ(m.mode, modeEditName);
  EXPECT_EQ(source->closes, 0);
  Keys({"esc"});
  EXPECT_TRUE(IsQuit(Send(term::Key{"ctrl+c"})));
}

TEST_F(TuiTest, OtherMessagesChangeNothing) {
  Tick();
  model before = m;
  auto cmd = Send(term::WindowSize{120, 40});
  EXPECT_TRUE(cmd.empty());
  EXPECT_EQ(m.View(), before.View());
}

TEST_F(TuiTest, TimerMessagesKeepTheMode) {
  Tick();
  Keys({"a"});
  Send(tickMsg{});
  Send(autoSaveMsg{});
  Send(connectResultMsg{});
  EXPECT_EQ(m.mode, modeAddName);
}

}  // namespace
}  // namespace cutledger
