#pragma once
// The main terminal interface: a value-type model whose Update returns a
// changed copy and a command, and whose View is the whole screen text. The
// runtime in term/ owns the loop; this file owns what the loop shows and does.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config.h"
#include "error.h"
#include "housekeeper.h"
#include "problems.h"
#include "stats.h"
#include "term/program.h"
#include "text.h"
#include "tracker.h"

namespace cutledger {

/// The input mode of the interface; values outside 1-8 act as modeNormal.
enum viewMode : int {
  modeNormal = 0,
  modeEditName = 1,
  modeEditID = 2,
  modeAddName = 3,
  modeAddID = 4,
  modeConfirmDelete = 5,
  modeConfirmReset = 6,
  modeSettings = 7,
  modeSettingsEdit = 8,
};

/// The settings editor's first row, the source choice; the other rows are
/// named by their setting's key.
inline constexpr std::string_view kSourceRow = "source";

/// Interval of the screen's refresh from the tracker and the housekeeping.
inline constexpr std::chrono::milliseconds kTickInterval{150};

/// The refresh timer fired.
struct tickMsg {
  std::chrono::system_clock::time_point at;
};
/// The tally source's Connect returned; `err` is empty on success.
struct connectResultMsg {
  std::optional<Error> err;
};

/// Every message the interface understands (others leave it unchanged).
using tuiMsg = std::variant<term::Key, term::WindowSize, tickMsg, connectResultMsg>;
/// A command of the interface.
using tuiCmd = term::Cmd<tuiMsg>;

/// The interface state. A value: every handler works on a copy and returns it.
struct model {
  std::shared_ptr<Tracker> tracker;
  /// The configuration as edited here; OutputDir and ResetTime apply at once.
  Config config;
  /// Where the configuration is written; empty means never written.
  std::string configPath;
  /// Shared with the shell's final save: every configuration written here is
  /// published there under one lock. May be null (tests).
  std::shared_ptr<CurrentConfig> current;
  /// Connects and closes the source, saves and resets on its own thread;
  /// the interface asks it for work and shows its reports.
  std::shared_ptr<Housekeeper> housekeeper;

  /// The last snapshot: the table rows and the cursor's range.
  Stats stats;
  /// The status line, already styled; empty shows none.
  std::string statusMsg;
  /// The background failures not cleared since (taken at every refresh),
  /// shown above the status line in the error style.
  std::vector<Problem> problems;
  viewMode mode = modeNormal;
  /// Index of the selected row in stats.Cameras.
  int cursor = 0;
  /// Text being typed: a name, ID digits or a settings value.
  std::string editBuf;
  /// The name entered in the first step of adding a camera.
  std::string addName;
  /// The selected row of the settings editor: kSourceRow or a setting's key.
  std::string_view settingsField = kSourceRow;
  /// The source chosen in the settings editor (a name of the source table).
  std::string_view settingsSource;
  int resetHour = 0;
  int resetMinute = 0;
  bool quitting = false;
  /// The error of the last failed connection attempt.
  std::optional<Error> connErr;
  bool connecting = false;

  /// The refresh timer.
  tuiCmd Init() const;
  /// Handles one message; returns the new model and at most one command.
  std::pair<model, tuiCmd> Update(const tuiMsg& msg) const;
  /// The whole screen text.
  std::string View() const;

  /// Hands a key press to the handler of the current mode.
  std::pair<model, tuiCmd> handleKey(const std::string& key) const;

  // Key handlers by mode (each works on a copy).
  std::pair<model, tuiCmd> handleNormal(const std::string& key) const;
  std::pair<model, tuiCmd> handleEditName(const std::string& key) const;
  std::pair<model, tuiCmd> handleEditID(const std::string& key) const;
  std::pair<model, tuiCmd> handleAddName(const std::string& key) const;
  std::pair<model, tuiCmd> handleAddID(const std::string& key) const;
  std::pair<model, tuiCmd> handleConfirmDelete(const std::string& key) const;
  std::pair<model, tuiCmd> handleConfirmReset(const std::string& key) const;
  std::pair<model, tuiCmd> handleSettings(const std::string& key) const;
  std::pair<model, tuiCmd> handleSettingsEdit(const std::string& key) const;

  /// Takes the tracker's camera list into config and writes the file.
  void syncConfigCameras();
  /// Publishes config to `current` and writes it to configPath (when set).
  Result<void> writeConfig();

  /// The settings box drawn below the main screen in the settings modes.
  std::string viewSettings() const;
  /// The visible settings row after / before the selected one (no wrap).
  std::string_view nextSettingsField() const;
  std::string_view prevSettingsField() const;
  /// The error text for editBuf in the selected field, or empty.
  std::string validateSettingsField() const;
  /// Stores the (valid) edit buffer into the configuration.
  void setSettingsFieldValue();
  /// Takes the source choice into config.
  void applySettings();

 private:
  model tick() const;
  std::pair<model, tuiCmd> quit() const;
  const CameraStat* selectedRow() const;
};

/// The interface model for `tracker`, a copy of `config` and its file path,
/// and the housekeeping that works for the same tracker.
model NewModel(std::shared_ptr<Tracker> tracker, const Config& config,
               const std::string& configPath, std::shared_ptr<CurrentConfig> current,
               std::shared_ptr<Housekeeper> housekeeper);

/// A one-shot 150 ms timer delivering tickMsg, started now.
tuiCmd tickCmd();

/// What a key press did in a text field.
enum class fieldKey { kTyping, kConfirm, kCancel };

/// Feeds a key to a text field: "enter" confirms, "esc" cancels, "backspace"
/// removes the last character. Name and value fields take every key whose
/// name is one byte (printable ASCII and the space bar), ID fields the keys
/// whose names sort between "0" and "9"; special keys, pastes and Alt
/// combinations never reach a field.
fieldKey typeInto(std::string& buf, const std::string& key, bool digitsOnly);

}  // namespace cutledger
