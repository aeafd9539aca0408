// The settings editor: a box below the main screen that edits every setting
// of the configuration file apart from the camera list. Confirmed values go
// into the model's configuration at once; "s" writes the file.

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "text.h"
#include "tui/styles.h"
#include "tui/tui.h"

namespace cutledger {

namespace {

std::string_view settingsFieldLabel(settingsFieldKind field) {
  switch (field) {
    case fieldSource: return kSourceLabel;
    case fieldAtemIP: return kAtemIPLabel;
    case fieldMEBlock: return kMEBlockLabel;
    case fieldTslPort: return kTslPortLabel;
    case fieldWebPort: return kWebPortLabel;
    case fieldOutputDir: return kOutputDirLabel;
    case fieldResetTime: return kResetTimeLabel;
  }
  return "";
}

// The text an edit of the field starts with.
std::string settingsFieldValue(const model& m, settingsFieldKind field) {
  switch (field) {
    case fieldSource: return m.settingsSource == 0 ? "atem" : "tsl";
    case fieldAtemIP: return m.config.AtemIP;
    case fieldMEBlock: return std::to_string(m.config.MEBlock);
    case fieldTslPort: return std::to_string(m.config.TslPort);
    case fieldWebPort: return std::to_string(m.config.WebPort);
    case fieldOutputDir: return m.config.OutputDir;
    case fieldResetTime: return m.config.ResetTime;
  }
  return "";
}

// The value as the box shows it.
std::string settingsFieldDisplay(const model& m, settingsFieldKind field) {
  if (field == fieldResetTime && m.config.ResetTime.empty()) return dimStyle.Render("(none)");
  return settingsFieldValue(m, field);
}

std::vector<settingsFieldKind> visibleSettingsFields(int source) {
  if (source == 0)
    return {fieldSource, fieldAtemIP, fieldMEBlock, fieldWebPort, fieldOutputDir, fieldResetTime};
  return {fieldSource, fieldTslPort, fieldWebPort, fieldOutputDir, fieldResetTime};
}

}  // namespace

settingsFieldKind model::nextSettingsField() const {
  auto rows = visibleSettingsFields(settingsSource);
  auto it = std::find(rows.begin(), rows.end(), settingsField);
  if (it == rows.end() || it + 1 == rows.end()) return settingsField;
  return *(it + 1);
}

settingsFieldKind model::prevSettingsField() const {
  auto rows = visibleSettingsFields(settingsSource);
  auto it = std::find(rows.begin(), rows.end(), settingsField);
  if (it == rows.end() || it == rows.begin()) return settingsField;
  return *(it - 1);
}

std::string model::validateSettingsField() const {
  std::string_view value = TrimSpace(editBuf);
  switch (settingsField) {
    case fieldAtemIP: return value.empty() ? "ATEM IP cannot be empty" : "";
    case fieldMEBlock:
      // The editor names the field, the wizard's question already does.
      return CheckMEBlock(value) ? "" : "ME Block must be a positive number";
    case fieldTslPort:
    case fieldWebPort: {
      auto port = CheckPort(value);
      return port ? "" : port.error().message;
    }
    case fieldResetTime:
      // The editor's text adds that an empty time is allowed.
      return CheckResetTime(value, true) ? "" : "Must be HH:MM format (e.g. 06:00) or empty";
    case fieldSource:
    case fieldOutputDir: return "";
  }
  return "";
}

void model::setSettingsFieldValue() {
  std::string value(TrimSpace(editBuf));
  switch (settingsField) {
    case fieldAtemIP: config.AtemIP = value; break;
    case fieldMEBlock: config.MEBlock = CheckMEBlock(value).value_or(config.MEBlock); break;
    case fieldTslPort: config.TslPort = CheckPort(value).value_or(config.TslPort); break;
    case fieldWebPort: config.WebPort = CheckPort(value).value_or(config.WebPort); break;
    case fieldOutputDir:
      config.OutputDir = OutputDirOrDefault(value);
      // The running session's cut log stays in its file; the next one follows.
      if (auto cuts = tracker->Cuts()) cuts->SetOutputDir(config.OutputDir);
      break;
    case fieldResetTime:
      config.ResetTime = CheckResetTime(value, true).value_or(config.ResetTime);
      if (!config.ResetTime.empty()) ScanResetTime(config.ResetTime, resetHour, resetMinute);
      break;
    case fieldSource: break;
  }
}

void model::applySettings() { config.Source = settingsSource == 0 ? "atem" : "tsl"; }

std::pair<model, tuiCmd> model::handleSettings(const std::string& key) const {
  model m = *this;
  if (key == "j" || key == "down" || key == "tab") {
    m.settingsField = nextSettingsField();
  } else if (key == "k" || key == "up" || key == "shift+tab") {
    m.settingsField = prevSettingsField();
  } else if (key == "enter") {
    if (settingsField == fieldSource) {
      m.settingsSource = settingsSource == 0 ? 1 : 0;
    } else {
      m.editBuf = settingsFieldValue(m, settingsField);
      m.mode = modeSettingsEdit;
    }
  } else if (key == "s") {
    m.applySettings();
    m.mode = modeNormal;
    if (!configPath.empty()) {
      auto saved = m.writeConfig();
      m.statusMsg = saved
                        ? statusStyle.Render("Settings saved")
                        : errorStyle.Render(fmt::format("Save failed: {}", saved.error().message));
    }
  } else if (key == "esc" || key == "q") {
    m.mode = modeNormal;
  }
  return {m, {}};
}

std::pair<model, tuiCmd> model::handleSettingsEdit(const std::string& key) const {
  model m = *this;
  // Every one-byte key is typed, numeric fields included: the value is
  // checked when it is confirmed.
  fieldKey entry = typeInto(m.editBuf, key, false);
  if (entry == fieldKey::kCancel) {
    m.mode = modeSettings;
  } else if (entry == fieldKey::kConfirm) {
    std::string problem = validateSettingsField();
    if (!problem.empty()) {
      m.statusMsg = errorStyle.Render(problem);
    } else {
      m.setSettingsFieldValue();
      // The output folder and the reset time apply at once.
      housekeeper->Follow(m.config);
      m.mode = modeSettings;
      m.statusMsg.clear();
    }
  }
  return {m, {}};
}

std::string model::viewSettings() const {
  std::string box = titleStyle.Render("Settings") + "\n\n";
  for (settingsFieldKind field : visibleSettingsFields(settingsSource)) {
    bool selected = field == settingsField;
    std::string marker = selected ? cursorStyle.Render("> ") : "  ";
    std::string label = std::string(settingsFieldLabel(field)) + ":";
    std::string value = settingsFieldDisplay(*this, field);
    if (selected && mode == modeSettingsEdit) {
      label = modalLabel.Render(label);
      value = editStyle.Render(editBuf + "_");
    } else if (selected) {
      label = modalActive.Render(label);
      value = modalActive.Render(value);
    } else {
      label = modalLabel.Render(label);
    }
    box += marker + label + " " + value + "\n";
  }
  box += "\n";
  box += dimStyle.Render(mode == modeSettingsEdit
                             ? "  [enter] save  [esc] cancel"
                             : "  [j/k] navigate  [enter] edit  [s] save & close  [esc] cancel");
  box += "\n";
  return modalStyle.Render(box);
}

}  // namespace cutledger
