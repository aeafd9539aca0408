// The interface's main loop: construction, the refresh timer, the
// housekeeping's reports, the connection result and the dispatch of keys by
// mode.

#include <fmt/format.h>

#include "edl.h"
#include "tui/styles.h"
#include "tui/tui.h"

namespace cutledger {

fieldKey typeInto(std::string& buf, const std::string& key, bool digitsOnly) {
  if (key == "enter") return fieldKey::kConfirm;
  if (key == "esc") return fieldKey::kCancel;
  if (key == "backspace") {
    buf = DropLastChar(buf);
  } else if (digitsOnly ? key >= "0" && key <= "9" : key.size() == 1) {
    buf += key;
  }
  return fieldKey::kTyping;
}

model NewModel(std::shared_ptr<Tracker> tracker, const Config& config,
               const std::string& configPath, std::shared_ptr<CurrentConfig> current,
               std::shared_ptr<Housekeeper> housekeeper) {
  model m;
  m.tracker = std::move(tracker);
  m.config = config;
  m.configPath = configPath;
  m.current = std::move(current);
  m.housekeeper = std::move(housekeeper);
  m.connecting = true;
  // An unreadable time is not reported: what matched is used, the rest is 0.
  if (!config.ResetTime.empty()) ScanResetTime(config.ResetTime, m.resetHour, m.resetMinute);
  return m;
}

tuiCmd tickCmd() {
  return term::Tick<tuiMsg>(kTickInterval, [](auto at) { return tuiMsg{tickMsg{at}}; });
}

tuiCmd model::Init() const {
  housekeeper->Connect();  // the first attempt; its result comes as a report
  return tickCmd();
}

std::pair<model, tuiCmd> model::Update(const tuiMsg& msg) const {
  if (std::holds_alternative<tickMsg>(msg)) return {tick(), tickCmd()};
  if (auto* result = std::get_if<connectResultMsg>(&msg)) {
    model m = *this;
    m.connecting = false;
    m.connErr = result->err;
    if (result->err) {
      m.statusMsg = errorStyle.Render(fmt::format("Connection failed: {}", result->err->message));
    } else {
      m.statusMsg = statusStyle.Render("Connected to " + config.Source);
    }
    return {m, {}};
  }
  if (auto* key = std::get_if<term::Key>(&msg)) return handleKey(key->name);
  return {*this, {}};
}

// Only reads: the figures from the tracker, and what the housekeeping did
// since the last refresh (connection results, the daily reset).
model model::tick() const {
  model m = *this;
  m.stats = tracker->GetStats();
  m.problems = CurrentProblems();
  for (const auto& done : housekeeper->TakeReports()) {
    if (done.kind == HousekeepingReport::kConnect) {
      m = m.Update(connectResultMsg{done.err}).first;
    } else if (done.kind == HousekeepingReport::kSave) {
      continue;  // the quit key's save: a failure is in the problem list
    } else if (done.err) {
      m.statusMsg = errorStyle.Render(fmt::format("Auto-save failed: {}", done.err->message));
    } else {
      m.statusMsg = statusStyle.Render(fmt::format("Auto-reset: saved to {}", done.path));
    }
  }
  // A link that keeps trying by itself (OBS, vMix) may come up after its
  // first attempt failed: the failure no longer stands.
  if (m.connErr && !m.connecting && tracker->IsConnected()) {
    m = m.Update(connectResultMsg{std::nullopt}).first;
  }
  return m;
}

std::pair<model, tuiCmd> model::handleKey(const std::string& key) const {
  switch (mode) {
    case modeEditName: return handleEditName(key);
    case modeEditID: return handleEditID(key);
    case modeAddName: return handleAddName(key);
    case modeAddID: return handleAddID(key);
    case modeConfirmDelete: return handleConfirmDelete(key);
    case modeConfirmReset: return handleConfirmReset(key);
    case modeSettings: return handleSettings(key);
    case modeSettingsEdit: return handleSettingsEdit(key);
    default: return handleNormal(key);
  }
}

std::pair<model, tuiCmd> model::quit() const {
  model m = *this;
  m.quitting = true;
  // Done by the housekeeping before the program ends (the shell waits for it).
  housekeeper->SaveNow();
  housekeeper->Close();
  return {m, term::Quit<tuiMsg>()};
}

Result<void> model::writeConfig() {
  if (configPath.empty()) return {};
  if (current) return current->Save(config);
  return SaveConfig(configPath, config);
}

void model::syncConfigCameras() {
  config.Cameras = tracker->GetCameras();
  // Not reported: the change is in the tracker and the next write carries it.
  (void)writeConfig();
}

}  // namespace cutledger
