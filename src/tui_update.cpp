// The interface's main loop: construction, the timers, the connection result,
// the daily automatic reset and the dispatch of keys by mode.

#include <charconv>
#include <climits>
#include <ctime>

#include <fmt/format.h>

#include "edl.h"
#include "styles.h"
#include "tui.h"

namespace cutledger {

namespace {

// Skips spaces, then reads an optionally signed decimal integer that fits an
// int. Advances `text` past what was read.
bool scanInt(std::string_view& text, int& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) i++;
  size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
  size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
  if (i == digits) return false;
  auto value = parseDecimal(text.substr(start, i - start));
  if (!value || *value < INT_MIN || *value > INT_MAX) return false;
  out = static_cast<int>(*value);
  text.remove_prefix(i);
  return true;
}

// Local broken-down time of a wall-clock reading.
std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

bool scanResetTime(std::string_view text, int& hour, int& minute) {
  if (!scanInt(text, hour)) return false;
  if (text.empty() || text.front() != ':') return false;
  text.remove_prefix(1);
  return scanInt(text, minute);
}

std::optional<int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Read the magnitude as unsigned so that the most negative value fits too.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if (magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(magnitude);
  }
  if (magnitude > uint64_t(INT64_MAX)) return std::nullopt;
  return int64_t(magnitude);
}

fieldKey typeInto(std::string& buf, const std::string& key, bool digitsOnly) {
  if (key == "enter") return fieldKey::confirm;
  if (key == "esc") return fieldKey::cancel;
  if (key == "backspace") {
    buf = dropLastChar(buf);
  } else if (digitsOnly ? key >= "0" && key <= "9" : key.size() == 1) {
    buf += key;
  }
  return fieldKey::typing;
}

std::string dropLastChar(std::string text) {
  if (text.empty()) return text;
  // Walk back over continuation bytes to the start of the last sequence and
  // drop it whole when its length matches its lead byte.
  size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && (uint8_t(text[start]) & 0xC0) == 0x80) start--;
  uint8_t lead = uint8_t(text[start]);
  size_t want = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (want == text.size() - start) {
    text.erase(start);
  } else {
    text.pop_back();
  }
  return text;
}

model newModel(std::shared_ptr<Tracker> tracker, const Config& config, const std::string& configPath,
               std::shared_ptr<CurrentConfig> current, std::shared_ptr<Clock> clock) {
  model m;
  m.tracker = std::move(tracker);
  m.config = config;
  m.configPath = configPath;
  m.current = std::move(current);
  m.clock = std::move(clock);
  m.lastResetDay = -1;
  m.connecting = true;
  // An unreadable time is not reported: what matched is used, the rest is 0.
  if (!config.ResetTime.empty()) scanResetTime(config.ResetTime, m.resetHour, m.resetMinute);
  return m;
}

tuiCmd tickCmd() {
  return term::Tick<tuiMsg>(tickInterval, [](auto at) { return tuiMsg{tickMsg{at}}; });
}

tuiCmd autoSaveCmd() {
  return term::Tick<tuiMsg>(autoSaveInterval, [](auto at) { return tuiMsg{autoSaveMsg{at}}; });
}

tuiCmd connectCmd(std::shared_ptr<Tracker> tracker) {
  return tuiCmd::Run([tracker]() -> std::optional<tuiMsg> {
    auto result = tracker->Source()->Connect();
    if (!result) return tuiMsg{connectResultMsg{result.error()}};
    return tuiMsg{connectResultMsg{}};
  });
}

tuiCmd model::Init() const {
  return term::Batch<tuiMsg>({tickCmd(), autoSaveCmd(), connectCmd(tracker)});
}

std::pair<model, tuiCmd> model::Update(const tuiMsg& msg) const {
  if (std::holds_alternative<tickMsg>(msg)) return {tick(), tickCmd()};
  if (std::holds_alternative<autoSaveMsg>(msg)) {
    // A failed periodic save is retried by the next one; nothing to show.
    (void)SaveCurrentStats(config.OutputDir, tracker->GetStats());
    return {*this, autoSaveCmd()};
  }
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

model model::tick() const {
  model m = *this;
  tracker->Poll();
  m.stats = tracker->GetStats();
  if (config.ResetTime.empty()) return m;
  std::tm now = localTime(clock->Now().wall);
  if (now.tm_hour != resetHour || now.tm_min != resetMinute || now.tm_mday == lastResetDay) return m;
  // Marked before saving: a failed save is not retried until the next day.
  m.lastResetDay = now.tm_mday;
  auto saved = SaveStatsWithEDL(config.OutputDir, tracker->GetStats(), tracker->GetCuts());
  if (!saved) {
    m.statusMsg = errorStyle.Render(fmt::format("Auto-save failed: {}", saved.error().message));
    return m;
  }
  tracker->Reset();
  m.statusMsg = statusStyle.Render(fmt::format("Auto-reset: saved to {}", *saved));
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
  (void)SaveCurrentStats(config.OutputDir, tracker->GetStats());
  tracker->Source()->Close();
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
