#pragma once
// The first-run setup wizard: a full-screen program that asks for the tally
// source, its address or port, the web port, the statistics folder, the daily
// reset time and the cameras, checks every answer, and writes the
// configuration file.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config.h"
#include "error.h"
#include "term/program.h"
#include "term/style.h"

namespace cutledger {

/// The wizard's questions, in the order they are asked.
enum setupStep : int {
  stepSource = 0,      ///< "atem" or "tsl"
  stepAtemIP = 1,      ///< the switcher's address (ATEM only)
  stepMEBlock = 2,     ///< the mix-effect block to watch (ATEM only)
  stepTslPort = 3,     ///< the UDP port for TSL datagrams (TSL only)
  stepWebPort = 4,     ///< the dashboard's TCP port
  stepOutputDir = 5,   ///< the folder for statistics files
  stepResetTime = 6,   ///< the daily reset time, or none
  stepCameraName = 7,  ///< the next camera's name
  stepCameraID = 8,    ///< that camera's input or tally number
  stepCameraDone = 9,  ///< add another camera, delete the last one, or finish
  stepDone = 10,       ///< the configuration was saved
};

/// What the wizard receives: key presses and window sizes (which it ignores).
using setupMsg = std::variant<term::Key, term::WindowSize>;

/// The wizard's whole state, a value: every update returns a changed copy.
struct setupModel {
  setupStep step = stepSource;
  /// The configuration being built.
  Config config;
  /// Where the configuration is saved.
  std::string configPath;
  /// The answer being typed at a text step.
  std::string editBuf;
  /// The message of the last rejected answer; empty when there is none.
  std::string err;
  /// The name of the camera being added, kept for its ID step.
  std::string camName;
  /// The cameras added so far, in the order added.
  std::vector<CameraConfig> cameras;
  /// The highlighted source choice: 0 "atem", 1 "tsl".
  int sourceIdx = 0;

  /// No start command.
  term::Cmd<setupMsg> Init() const;
  /// Handles a key; the only command it returns is quit.
  std::pair<setupModel, term::Cmd<setupMsg>> Update(const setupMsg& msg) const;
  /// The whole screen.
  std::string View() const;

  /// Appends the answers accepted so far.
  void renderCompleted(std::string& out) const;
  /// Appends the current question with the typed answer.
  void renderCurrentPrompt(std::string& out) const;
  /// Appends the summary shown after saving.
  void renderSummary(std::string& out) const;

 private:
  std::pair<setupModel, term::Cmd<setupMsg>> handleSourceStep(const std::string& key) const;
  std::pair<setupModel, term::Cmd<setupMsg>> handleTextStep(const std::string& key) const;
  std::pair<setupModel, term::Cmd<setupMsg>> handleCameraDoneStep(const std::string& key) const;
  setupModel submitField() const;
  setupStep prevStep() const;
};

/// The starting record for a configuration file at `configPath`: the first
/// step, "atem" highlighted, and the defaults ME block 1, TSL port 40001, web
/// port 8080 and output folder "./stats".
setupModel newSetupModel(const std::string& configPath);

/// Runs the wizard full-screen until it has saved the file or the user quit
/// (both are a normal end); an error when the program could not run.
Result<void> RunSetup(const std::string& configPath);

/// The wizard's title, with an empty line above and below.
extern const term::Style setupTitleStyle;
/// Labels of questions and answers.
extern const term::Style setupLabelStyle;
/// The answer being typed.
extern const term::Style setupInputStyle;
/// Hints, "(none)" and the key help.
extern const term::Style setupDimStyle;
/// The highlighted source choice.
extern const term::Style setupActiveStyle;

}  // namespace cutledger
