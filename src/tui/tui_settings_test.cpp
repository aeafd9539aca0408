// The settings editor: rows per source, moving, editing with validation,
// what each value is stored as, saving and closing, and the box.

#include <filesystem>

#include <gtest/gtest.h>

#include "files.h"
#include "text.h"
#include "tui/styles.h"
#include "tui/tui_testing.h"

namespace cutledger {
namespace {

namespace fs = std::filesystem;
using testing::Lines;
using testing::RenderedIn;
using testing::StatsFiles;
using testing::TuiTest;

// Box lines with the frame and padding removed and trailing spaces cut.
std::vector<std::string> BoxContent(const std::string& box) {
  std::vector<std::string> out;
  for (const auto& line : Lines(box)) {
    if (!line.starts_with("\u2502")) continue;
    std::string inner = line.substr(3, line.size() - 6);  // "│" is three bytes
    inner = inner.substr(2);                              // left padding
    while (!inner.empty() && inner.back() == ' ') inner.pop_back();
    out.push_back(inner);
  }
  return out;
}

class TuiSettingsTest : public TuiTest {
 protected:
  void SetUp() override {
    TuiTest::SetUp();
    config_.Source = "atem";
    config_.AtemIP = "10.0.0.9";
    config_.ResetTime = "";
    Build();
    Tick();
  }
  // Selects the row with `label` by moving down from the top.
  void Select(std::string_view field) {
    for (int i = 0; i < 20 && m_.settingsField != field; i++) Keys({"j"});
    ASSERT_EQ(m_.settingsField, field);
  }
  // Opens the editor, edits `field` by replacing its value with `text`, confirms.
  void Edit(std::string_view field, const std::string& text) {
    m_.mode = modeNormal;
    Keys({"S"});
    Select(field);
    Keys({"enter"});
    m_.editBuf.clear();
    Type(text);
    Keys({"enter"});
  }
};

TEST_F(TuiSettingsTest, RowsFollowTheSourceChoice) {
  Keys({"S"});
  EXPECT_EQ(m_.mode, modeSettings);
  EXPECT_EQ(m_.settingsField, kSourceRow);
  EXPECT_EQ(m_.settingsSource, "atem");
  auto content = BoxContent(m_.viewSettings());
  // Padding line, text, the empty last line of the text, padding line.
  std::vector<std::string> atem = {"",
                                   "Settings",
                                   "",
                                   "> Source: atem",
                                   "  ATEM IP: 10.0.0.9",
                                   "  ME Block: 1",
                                   "  On Air: program",
                                   "  Web Port: 8080",
                                   "  Web Bind: (all)",
                                   "  Output Dir: " + config_.OutputDir,
                                   "  Reset Time: (none)",
                                   "",
                                   "  [j/k] navigate  [enter] edit  [s] save & close  [esc] cancel",
                                   "",
                                   ""};
  EXPECT_EQ(content, atem);
  Keys({"enter"});
  EXPECT_EQ(m_.settingsSource, "tsl");
  content = BoxContent(m_.viewSettings());
  std::vector<std::string> tsl = {"",
                                  "Settings",
                                  "",
                                  "> Source: tsl",
                                  "  TSL Port: 40001",
                                  "  TSL Bind: (all)",
                                  "  TSL Senders: (any)",
                                  "  Web Port: 8080",
                                  "  Web Bind: (all)",
                                  "  Output Dir: " + config_.OutputDir,
                                  "  Reset Time: (none)",
                                  "",
                                  "  [j/k] navigate  [enter] edit  [s] save & close  [esc] cancel",
                                  "",
                                  ""};
  EXPECT_EQ(content, tsl);
  EXPECT_EQ(m_.config.Source, "atem") << "applied only by s";
}

// The password is never on screen: its row shows stars (or "(none)"), the
// edit shows one star per typed character, and the value is kept as typed.
TEST_F(TuiSettingsTest, ObsPasswordIsMasked) {
  m_.config.Source = "obs";
  m_.config.ObsHost = "studio-pc";
  m_.config.ObsPort = 4455;
  auto rows = [&] {
    auto content = BoxContent(m_.viewSettings());
    return std::vector<std::string>(content.begin() + 3, content.begin() + 7);
  };
  Keys({"S"});
  EXPECT_EQ(rows(), (std::vector<std::string>{"> Source: obs", "  OBS Host: studio-pc",
                                              "  OBS Port: 4455", "  OBS Password: (none)"}));
  Edit("obs_password", " s3cr3t pw ");
  EXPECT_EQ(m_.config.ObsPassword, " s3cr3t pw ");
  EXPECT_EQ(rows().back(), "> OBS Password: ********");
  Keys({"enter"});
  ASSERT_EQ(m_.mode, modeSettingsEdit);
  EXPECT_EQ(BoxContent(m_.viewSettings())[6], "> OBS Password: ***********_");
  Keys({"backspace", "backspace", "enter"});
  EXPECT_EQ(m_.config.ObsPassword, " s3cr3t p");
  EXPECT_EQ(m_.viewSettings().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(m_.View().find("s3cr3t"), std::string::npos);
}

TEST_F(TuiSettingsTest, OpensOnTslWhenConfigured) {
  m_.config.Source = "tsl";
  Keys({"S"});
  EXPECT_EQ(m_.settingsSource, "tsl");
}

TEST_F(TuiSettingsTest, MovingStopsAtTheEnds) {
  Keys({"S", "k", "up", "shift+tab"});
  EXPECT_EQ(m_.settingsField, kSourceRow);
  Keys({"j", "down", "tab"});
  EXPECT_EQ(m_.settingsField, "on_air");
  Keys({"j", "j", "j", "j"});
  EXPECT_EQ(m_.settingsField, "reset_time");
  Keys({"k"});
  EXPECT_EQ(m_.settingsField, "output_dir");
  // A row that the other source hides is left alone.
  m_.settingsField = "tsl_port";
  EXPECT_EQ(m_.nextSettingsField(), "tsl_port");
  EXPECT_EQ(m_.prevSettingsField(), "tsl_port");
}

TEST_F(TuiSettingsTest, ValuesAreCheckedAndStored) {
  term::SetProfile(term::ColorProfile::kAnsi256);
  const std::string kOnlyME1 =
      "On air \"visible\" needs ME block 1: the switcher's tally shows only the main program "
      "output";
  struct Case {
    std::string_view field;
    std::string typed;
    std::string error;  // empty: accepted
  } cases[] = {
      {"atem_ip", "  ", "ATEM IP cannot be empty"},
      {"atem_ip", " 192.168.1.240 ", ""},
      {"me_block", "0", "ME Block must be a positive number"},
      {"me_block", "+2", ""},
      {"web_port", "65536", "Must be a valid port (1-65535)"},
      {"web_port", "", "Must be a valid port (1-65535)"},
      {"web_port", " 8081 ", ""},
      {"reset_time", "24:00", "Must be HH:MM format (e.g. 06:00) or empty"},
      {"reset_time", "7: 30", ""},  // white space before the minutes is skipped here
      {"reset_time", " 7:5 ", ""},
      {"on_air", "sometimes", "Must be program or visible"},
      {"on_air", "visible", kOnlyME1},  // the ME block is 2 by now
      {"me_block", "1", ""},
      {"on_air", " visible ", ""},
      {"me_block", "3", kOnlyME1},
  };
  for (const auto& c : cases) {
    Edit(c.field, c.typed);
    if (c.error.empty()) {
      EXPECT_EQ(m_.mode, modeSettings) << c.typed;
      EXPECT_EQ(m_.statusMsg, "") << c.typed;
    } else {
      EXPECT_EQ(m_.mode, modeSettingsEdit) << c.typed;
      EXPECT_EQ(RenderedIn(errorStyle, m_.statusMsg), c.error) << c.typed;
      EXPECT_EQ(m_.editBuf, c.typed) << "the typed text stays for correction";
      Keys({"esc"});
      EXPECT_EQ(m_.mode, modeSettings);
    }
  }
  EXPECT_EQ(m_.config.AtemIP, "192.168.1.240");
  EXPECT_EQ(m_.config.MEBlock, 1);
  EXPECT_EQ(m_.config.OnAir, "visible");
  EXPECT_EQ(m_.config.WebPort, 8081);
  EXPECT_EQ(m_.config.ResetTime, "07:05");
  EXPECT_EQ(m_.resetHour, 7);
  EXPECT_EQ(m_.resetMinute, 5);
  EXPECT_NE(m_.View().find("Auto-reset at: 07:05"), std::string::npos);
  EXPECT_NE(m_.View().find("http://localhost:8081"), std::string::npos);
}

TEST_F(TuiSettingsTest, TslPortAndOutputDir) {
  Keys({"S", "enter"});  // source tsl
  Select("tsl_port");
  Keys({"enter"});
  m_.editBuf.clear();
  Type("65536");
  Keys({"enter"});
  EXPECT_EQ(m_.mode, modeSettingsEdit);
  Keys({"backspace", "5", "enter"});
  EXPECT_EQ(m_.config.TslPort, 65535);

  Select("output_dir");
  Keys({"enter"});
  m_.editBuf = "   ";
  Keys({"enter"});
  EXPECT_EQ(m_.config.OutputDir, "./stats");
}

TEST_F(TuiSettingsTest, ResetTimeChangeRearmsTheDailyReset) {
  Edit("reset_time", "6:30pm");  // text after the minutes is ignored
  EXPECT_EQ(m_.config.ResetTime, "06:30");
  Edit("reset_time", "");
  EXPECT_EQ(m_.config.ResetTime, "");
  EXPECT_EQ(m_.resetHour, 6) << "an empty time leaves the numbers";
  EXPECT_NE(m_.viewSettings().find("Reset Time: (none)"), std::string::npos);

  // The new time applies unsaved, from the housekeeping's next round (the
  // clock reads 10:00), and the screen shows what it did at the next tick.
  Edit("reset_time", "10:00");
  Keys({"esc"});
  housekeeper_->RunTimers();
  Tick();
  EXPECT_NE(m_.statusMsg.find("Auto-reset: saved to "), std::string::npos) << m_.statusMsg;
  EXPECT_EQ(StatsFiles(config_.OutputDir).size(), 1u);

  Edit("reset_time", "10:00");
  housekeeper_->RunTimers();
  EXPECT_EQ(StatsFiles(config_.OutputDir).size(), 1u) << "the same time keeps today's mark";
  Edit("reset_time", "09:00");
  housekeeper_->RunTimers();
  Edit("reset_time", "10:00");
  housekeeper_->RunTimers();
  EXPECT_EQ(StatsFiles(config_.OutputDir).size(), 2u) << "a new time may reset again today";
}

TEST_F(TuiSettingsTest, EditTypingTakesEveryOneByteKey) {
  Keys({"S", "j", "enter"});
  EXPECT_EQ(m_.mode, modeSettingsEdit);
  EXPECT_EQ(m_.editBuf, "10.0.0.9");
  Keys({"q", "j", "s", "S", "up", "alt+q", "[x]", "backspace", "backspace"});
  EXPECT_EQ(m_.editBuf, "10.0.0.9qj");
  EXPECT_EQ(m_.mode, modeSettingsEdit);
  Keys({"esc"});
  EXPECT_EQ(m_.mode, modeSettings);
  EXPECT_EQ(m_.config.AtemIP, "10.0.0.9");
}

TEST_F(TuiSettingsTest, SaveAppliesAndWrites) {
  term::SetProfile(term::ColorProfile::kAnsi256);
  Edit("web_port", "9000");
  Keys({"k", "k", "k", "k", "enter", "s"});  // source tsl, then save
  EXPECT_EQ(m_.mode, modeNormal);
  EXPECT_EQ(RenderedIn(statusStyle, m_.statusMsg), "Settings saved");
  auto loaded = LoadConfig(configPath_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->Source, "tsl");
  EXPECT_EQ(loaded->WebPort, 9000);
  EXPECT_EQ(m_.config.Source, "tsl");
}

TEST_F(TuiSettingsTest, SaveFailureIsReportedAndTheEditorCloses) {
  term::SetProfile(term::ColorProfile::kAnsi256);
  m_.configPath = dir_ + "/missing/config.json";
  Keys({"S", "enter", "s"});
  EXPECT_EQ(m_.mode, modeNormal);
  auto text = RenderedIn(errorStyle, m_.statusMsg);
  ASSERT_TRUE(text) << m_.statusMsg;
  EXPECT_TRUE(text->starts_with("Save failed: ")) << *text;
  EXPECT_EQ(m_.config.Source, "tsl") << "the values stay in the model";
}

TEST_F(TuiSettingsTest, SaveWithoutPathOnlyApplies) {
  m_.configPath = "";
  Keys({"S", "enter", "s"});
  EXPECT_EQ(m_.mode, modeNormal);
  EXPECT_EQ(m_.statusMsg, "");
  EXPECT_EQ(m_.config.Source, "tsl");
  EXPECT_FALSE(fs::exists(configPath_));
}

TEST_F(TuiSettingsTest, EscKeepsConfirmedValuesInMemoryOnly) {
  for (std::string close : {"esc", "q"}) {
    Build();
    Tick();
    Edit("web_port", "9001");
    Keys({"k", "k", "k", "k", "enter", close});  // choose tsl, then close without saving
    EXPECT_EQ(m_.mode, modeNormal) << close;
    EXPECT_FALSE(m_.quitting) << close;
    EXPECT_EQ(m_.config.Source, "atem") << "the source choice is dropped";
    EXPECT_EQ(m_.config.WebPort, 9001);
    EXPECT_NE(m_.View().find("http://localhost:9001"), std::string::npos);
    EXPECT_FALSE(fs::exists(configPath_)) << close;

    // The next configuration write, a camera rename, carries the port.
    Keys({"e", "backspace"});
    Type("Z");
    Keys({"enter"});
    auto loaded = LoadConfig(configPath_);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->WebPort, 9001);
    EXPECT_EQ(loaded->Source, "atem");
    fs::remove(configPath_);
  }
}

TEST_F(TuiSettingsTest, BoxIsOneFrameAroundPaddedLines) {
  Keys({"S", "j", "enter"});
  std::string box = m_.viewSettings();
  auto lines = Lines(box);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(lines.front().starts_with("\u256d"));
  EXPECT_TRUE(lines.front().ends_with("\u256e"));
  EXPECT_TRUE(lines.back().starts_with("\u2570"));
  EXPECT_TRUE(lines.back().ends_with("\u256f"));
  size_t width = DisplayWidth(lines.front());
  for (const auto& line : lines) EXPECT_EQ(DisplayWidth(line), width) << line;
  auto content = BoxContent(box);
  ASSERT_GE(content.size(), 2u);
  EXPECT_EQ(content[0], "");  // one line of padding above
  EXPECT_EQ(content[1], "Settings");
  EXPECT_NE(std::find(content.begin(), content.end(), "> ATEM IP: 10.0.0.9_"), content.end());
  EXPECT_NE(std::find(content.begin(), content.end(), "  [enter] save  [esc] cancel"),
            content.end());
}

TEST_F(TuiSettingsTest, BoxStyles) {
  term::SetProfile(term::ColorProfile::kAnsi256);
  Keys({"S", "j"});
  std::string box = m_.viewSettings();
  EXPECT_NE(box.find(titleStyle.Render("Settings")), std::string::npos);
  EXPECT_NE(box.find(cursorStyle.Render("> ") + modalActive.Render("ATEM IP:") + " " +
                     modalActive.Render("10.0.0.9")),
            std::string::npos);
  EXPECT_NE(box.find("  " + modalLabel.Render("Source:") + " atem"), std::string::npos);
  EXPECT_NE(box.find(modalLabel.Render("Reset Time:") + " " + dimStyle.Render("(none)")),
            std::string::npos);
  Keys({"enter"});
  box = m_.viewSettings();
  EXPECT_NE(box.find(cursorStyle.Render("> ") + modalLabel.Render("ATEM IP:") + " " +
                     editStyle.Render("10.0.0.9_")),
            std::string::npos);
  EXPECT_NE(box.find(dimStyle.Render("  [enter] save  [esc] cancel")), std::string::npos);
}

}  // namespace
}  // namespace cutledger
