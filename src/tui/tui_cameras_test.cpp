// Camera list editing from the main screen: every change reaches the tracker
// and the configuration file; prompts and typing behave as crews expect.

#include <filesystem>

#include <gtest/gtest.h>

#include "files.h"
#include "tui/styles.h"
#include "tui/tui_testing.h"

namespace cutledger {
namespace {

namespace fs = std::filesystem;
using testing::RenderedIn;
using testing::TuiTest;

class TuiCamerasTest : public TuiTest {
 protected:
  void SetUp() override {
    TuiTest::SetUp();
    term::SetProfile(term::ColorProfile::kAnsi256);
    Tick();
  }
  // The cameras of the configuration file as written last.
  std::vector<CameraConfig> FileCameras() {
    auto loaded = LoadConfig(configPath_);
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message;
      return {};
    }
    return loaded->Cameras.value_or(std::vector<CameraConfig>{});
  }
  std::string Status() {
    if (auto text = RenderedIn(statusStyle, m_.statusMsg)) return "ok: " + *text;
    if (auto text = RenderedIn(errorStyle, m_.statusMsg)) return "error: " + *text;
    return "unstyled: " + m_.statusMsg;
  }
  using Cams = std::vector<CameraConfig>;
};

TEST_F(TuiCamerasTest, CursorStopsAtTheEnds) {
  Keys({"up", "k"});
  EXPECT_EQ(m_.cursor, 0);
  Keys({"down", "j", "j", "down"});
  EXPECT_EQ(m_.cursor, 2);
  Keys({"k"});
  EXPECT_EQ(m_.cursor, 1);
}

TEST_F(TuiCamerasTest, RowKeysNeedARow) {
  config_.Cameras = Cams{};
  Build();
  Tick();
  for (std::string key : {"e", "i", "d", "delete", "backspace", "up", "down"}) {
    m_.statusMsg = "kept";
    Send(term::Key{key});
    EXPECT_EQ(m_.mode, modeNormal) << key;
    EXPECT_EQ(m_.cursor, 0) << key;
    EXPECT_EQ(m_.statusMsg, "kept") << key;
  }
  Keys({"a"});
  EXPECT_EQ(m_.mode, modeAddName);
  Keys({"esc", "r"});
  EXPECT_EQ(m_.mode, modeConfirmReset);
  Keys({"esc", "S"});
  EXPECT_EQ(m_.mode, modeSettings);
  Keys({"esc", "s"});
  EXPECT_TRUE(Status().starts_with("ok: Saved to " + config_.OutputDir)) << Status();
}

TEST_F(TuiCamerasTest, StatusLineClearedOrKeptByKey) {
  struct Case {
    std::string key;
    viewMode mode;
    bool cleared;
  } cases[] = {
      {"e", modeEditName, true},
      {"i", modeEditID, true},
      {"a", modeAddName, true},
      {"d", modeConfirmDelete, true},
      {"delete", modeConfirmDelete, true},
      {"backspace", modeConfirmDelete, true},
      {"S", modeSettings, true},
      {"r", modeConfirmReset, false},
      {"x", modeNormal, false},
      {"j", modeNormal, false},
  };
  for (const auto& c : cases) {
    model start = m_;
    start.statusMsg = "old";
    auto [next, cmd] = start.Update(term::Key{c.key});
    EXPECT_EQ(next.mode, c.mode) << c.key;
    EXPECT_EQ(next.statusMsg.empty(), c.cleared) << c.key;
    EXPECT_TRUE(cmd.empty()) << c.key;
  }
}

TEST_F(TuiCamerasTest, RenameWritesTrackerAndFile) {
  Keys({"j", "e"});
  EXPECT_EQ(m_.editBuf, "Cam 2");
  Keys({"backspace", "backspace", "backspace", "backspace", "backspace", "backspace"});
  EXPECT_EQ(m_.editBuf, "");
  // Only one-byte key names are typed: no special keys, pastes or Alt combinations.
  Keys({" ", "J", "i", "b", "up", "alt+x", "[paste]", "tab", "\xC3\xBC", "!", " "});
  EXPECT_EQ(m_.editBuf, " Jib! ");
  Keys({"enter"});
  EXPECT_EQ(m_.mode, modeNormal);
  EXPECT_EQ(Status(), "ok: Camera name updated");
  EXPECT_EQ(tracker_->GetCameras()[1], (CameraConfig{2, " Jib! "}));
  EXPECT_EQ(FileCameras(), (Cams{{1, "Cam 1"}, {2, " Jib! "}, {3, "Cam 3"}}));
  EXPECT_EQ(m_.config.Cameras, FileCameras());
  EXPECT_EQ(m_.stats.Cameras[1].Name, "Cam 2") << "the table follows at the next tick";
  Tick();
  EXPECT_EQ(m_.stats.Cameras[1].Name, " Jib! ");
}

TEST_F(TuiCamerasTest, RenameCancelledOrEmptyChangesNothing) {
  Keys({"e"});
  Type("xyz");
  Keys({"esc"});
  EXPECT_EQ(m_.mode, modeNormal);
  Keys({"e", "backspace", "backspace", "backspace", "backspace", "backspace", "enter"});
  EXPECT_EQ(m_.mode, modeNormal);
  EXPECT_EQ(m_.statusMsg, "");
  EXPECT_EQ(tracker_->GetCameras()[0].Name, "Cam 1");
  EXPECT_FALSE(fs::exists(configPath_));
}

TEST_F(TuiCamerasTest, BackspaceRemovesWholeCharacters) {
  config_.Cameras = Cams{{1, "Kamera \u00fc\u00e4"}};
  Build();
  Tick();
  Keys({"e", "backspace"});
  EXPECT_EQ(m_.editBuf, "Kamera \u00fc");
  Keys({"backspace"});
  EXPECT_EQ(m_.editBuf, "Kamera ");
}

TEST_F(TuiCamerasTest, RenumberCases) {
  struct Case {
    std::vector<std::string> keys;  // after "i" on camera 2
    std::string status;
    int64_t idAfter;
  } cases[] = {
      {{"backspace", "9", "enter"}, "ok: Camera ID changed: 2 -> 9", 9},
      {{"enter"}, "unstyled: ", 2},  // same ID: no message
      {{"backspace", "0", "0", "7", "enter"}, "ok: Camera ID changed: 2 -> 7", 7},  // 007
      {{"backspace", "enter"}, "error: Invalid ID (must be a number)", 2},
      {{"5x", "enter"}, "error: Invalid ID (must be a number)", 2},  // a burst of input
      {{"9", "9", "9", "9", "9", "9", "9", "9", "9", "9",
        "9", "9", "9", "9", "9", "9", "9", "9", "9", "enter"},
       "error: Invalid ID (must be a number)",
       2},  // beyond 64 bits
      {{"backspace", "3", "enter"}, "error: Camera ID 3 is already in use", 2},
      {{"backspace", "a", "-", "1", "enter"},
       "error: Camera ID 1 is already in use",
       2},  // only digits typed
      {{"backspace", "4", "esc"}, "unstyled: ", 2},
  };
  for (const auto& c : cases) {
    Build();
    Tick();
    Keys({"j", "i"});
    ASSERT_EQ(m_.editBuf, "2");
    for (const auto& key : c.keys) Send(term::Key{key});
    EXPECT_EQ(m_.mode, modeNormal) << c.status;
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(tracker_->GetCameras()[1].ID, c.idAfter) << c.status;
    EXPECT_EQ(tracker_->GetCameras()[1].Name, "Cam 2") << c.status;
    if (c.idAfter != 2) {
      EXPECT_EQ(FileCameras()[1], (CameraConfig{c.idAfter, "Cam 2"})) << c.status;
    } else {
      EXPECT_FALSE(fs::exists(configPath_)) << c.status;
    }
    fs::remove(configPath_);
  }
}

TEST_F(TuiCamerasTest, RenumberKeepsTheCounters) {
  source_->Set(1);
  Tick();
  clock_->Advance(std::chrono::seconds(2));
  source_->Set(2);
  Tick();
  Keys({"j", "i", "backspace", "8", "enter"});
  Tick();
  EXPECT_EQ(m_.stats.Cameras[1].ID, 8);
  EXPECT_EQ(m_.stats.Cameras[1].CutCount, 1);
}

TEST_F(TuiCamerasTest, AddInTwoSteps) {
  Keys({"j", "a"});
  Type("Crane");
  Keys({"enter"});
  EXPECT_EQ(m_.mode, modeAddID);
  EXPECT_EQ(m_.addName, "Crane");
  EXPECT_EQ(m_.editBuf, "");
  Type("12");
  Keys({"enter"});
  EXPECT_EQ(m_.mode, modeNormal);
  EXPECT_EQ(m_.cursor, 3);
  EXPECT_EQ(Status(), "ok: Added camera \"Crane\" (ID 12)");
  EXPECT_EQ(FileCameras(), (Cams{{1, "Cam 1"}, {2, "Cam 2"}, {3, "Cam 3"}, {12, "Crane"}}));

  // The new row is in the snapshot only from the next tick on.
  Keys({"d"});
  EXPECT_EQ(m_.mode, modeNormal);
  Tick();
  Keys({"d"});
  EXPECT_EQ(m_.mode, modeConfirmDelete);
}

TEST_F(TuiCamerasTest, AddFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> idKeys;
    std::string status;
    viewMode stopsIn;
  } cases[] = {
      {"", {}, "error: Name cannot be empty", modeNormal},
      {"Dup", {"2", "enter"}, "error: Camera ID 2 already exists", modeNormal},
      {"Bad", {"enter"}, "error: Invalid ID (must be a number)", modeNormal},
      {"Burst", {"5x", "enter"}, "error: Invalid ID (must be a number)", modeNormal},
      {"Gone", {"4", "esc"}, "unstyled: ", modeNormal},
  };
  for (const auto& c : cases) {
    Build();
    Tick();
    Keys({"j", "a"});
    Type(c.name);
    Keys({"enter"});
    for (const auto& key : c.idKeys) Send(term::Key{key});
    EXPECT_EQ(m_.mode, c.stopsIn) << c.status;
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(m_.cursor, 1) << c.status;
    EXPECT_EQ(tracker_->GetCameras().size(), 3u) << c.status;
    EXPECT_FALSE(fs::exists(configPath_)) << c.status;
  }
  Keys({"a"});
  Type("x");
  Keys({"esc"});
  EXPECT_EQ(m_.mode, modeNormal);
  EXPECT_EQ(tracker_->GetCameras().size(), 3u);
}

TEST_F(TuiCamerasTest, DeleteMiddleKeepsTheCursorIndex) {
  Keys({"j", "d"});
  for (std::string key : {"q", "x", "enter", "ctrl+c"}) {
    Send(term::Key{key});
    EXPECT_EQ(m_.mode, modeConfirmDelete) << key;
    EXPECT_FALSE(m_.quitting) << key;
  }
  Keys({"y"});
  EXPECT_EQ(m_.mode, modeNormal);
  EXPECT_EQ(m_.cursor, 1);
  EXPECT_EQ(Status(), "ok: Deleted camera \"Cam 2\" (ID 2)");
  EXPECT_EQ(FileCameras(), (Cams{{1, "Cam 1"}, {3, "Cam 3"}}));
  Tick();
  EXPECT_EQ(m_.stats.Cameras[m_.cursor].ID, 3) << "the next camera is selected";
}

TEST_F(TuiCamerasTest, DeleteLastMovesUpAndTheOnlyOneIsKept) {
  Keys({"j", "j", "d", "y"});
  EXPECT_EQ(m_.cursor, 1);
  Tick();
  Keys({"d", "y"});
  Tick();
  EXPECT_EQ(m_.cursor, 0);
  // Without cameras the file would not load at the next start.
  for (std::string key : {"d", "delete", "backspace"}) {
    Send(term::Key{key});
    EXPECT_EQ(m_.mode, modeNormal) << key;
    EXPECT_EQ(Status(), "error: Cannot delete the last camera") << key;
    Keys({"y"});
  }
  EXPECT_EQ(tracker_->GetCameras().size(), 1u);
  EXPECT_EQ(FileCameras(), (Cams{{1, "Cam 1"}}));
  EXPECT_TRUE(LoadConfig(configPath_)) << "the file still starts the program";
}

TEST_F(TuiCamerasTest, DeleteCancelled) {
  for (std::string key : {"n", "esc"}) {
    Keys({"d", key});
    EXPECT_EQ(m_.mode, modeNormal);
    EXPECT_EQ(tracker_->GetCameras().size(), 3u);
  }
}

TEST_F(TuiCamerasTest, ResetPrompt) {
  source_->Set(1);
  Tick();
  clock_->Advance(std::chrono::seconds(2));
  source_->Set(2);
  Tick();
  for (std::string key : {"n", "q", "esc"}) {
    Keys({"r", "x", "enter"});
    EXPECT_EQ(m_.mode, modeConfirmReset) << key;
    Send(term::Key{key});
    EXPECT_EQ(m_.mode, modeNormal) << key;
    EXPECT_FALSE(m_.quitting) << key;
  }
  EXPECT_EQ(tracker_->GetStats().TotalCuts, 1);
  Keys({"r", "r"});
  EXPECT_EQ(Status(), "ok: Stats saved and reset");
  EXPECT_EQ(tracker_->GetStats().TotalCuts, 0);
  bool saved = false;
  for (const auto& entry : fs::directory_iterator(config_.OutputDir))
    saved |= entry.path().filename().string().starts_with("stats_");
  EXPECT_TRUE(saved);
}

TEST_F(TuiCamerasTest, ResetWithAFailingSaveKeepsTheCounts) {
  config_.OutputDir = dir_ + "/blocked";
  ASSERT_TRUE(WriteFileAtomic(config_.OutputDir, "x"));
  Build();
  source_->Set(1);
  Tick();
  clock_->Advance(std::chrono::seconds(2));
  source_->Set(2);
  Tick();
  Keys({"r", "r"});
  EXPECT_EQ(m_.mode, modeNormal);
  EXPECT_TRUE(Status().starts_with("error: Save failed: ")) << Status();
  EXPECT_EQ(tracker_->GetStats().TotalCuts, 1);
  Keys({"s"});
  EXPECT_TRUE(Status().starts_with("error: Save failed: ")) << Status();
}

TEST_F(TuiCamerasTest, FailedConfigWriteIsSilentAndTheNextWriteCarriesIt) {
  configPath_ = dir_ + "/missing/config.json";
  Build();
  Tick();
  Keys({"e", "backspace"});
  Type("X");
  Keys({"enter"});
  EXPECT_EQ(Status(), "ok: Camera name updated");
  EXPECT_EQ(tracker_->GetCameras()[0].Name, "Cam X");
  // The folder appears; the next change writes both.
  fs::create_directories(dir_ + "/missing");
  Keys({"j", "e", "backspace"});
  Type("Y");
  Keys({"enter"});
  EXPECT_EQ(FileCameras(), (Cams{{1, "Cam X"}, {2, "Cam Y"}, {3, "Cam 3"}}));
}

TEST_F(TuiCamerasTest, EmptyConfigPathNeverWrites) {
  configPath_ = "";
  Build();
  Tick();
  Keys({"a"});
  Type("New");
  Keys({"enter", "9", "enter"});
  EXPECT_EQ(Status(), "ok: Added camera \"New\" (ID 9)");
  EXPECT_EQ(m_.config.Cameras->size(), 4u);
  EXPECT_FALSE(fs::exists(dir_ + "/config.json"));
}

}  // namespace
}  // namespace cutledger
