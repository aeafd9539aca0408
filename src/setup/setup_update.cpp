// The wizard's keys, checks and save.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "setup/setup.h"
#include "text.h"

namespace cutledger {
namespace {

using Step = std::pair<setupModel, term::Cmd<setupMsg>>;

// Decimal digits with an optional sign at the front of `s`, fitting in 64
// bits; `rest` gets what follows them.
std::optional<int64_t> LeadingWholeNumber(std::string_view s, std::string_view* rest) {
  const bool plus = s.starts_with('+');
  const std::string_view digits = plus ? s.substr(1) : s;
  if (digits.starts_with('+')) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc()) return std::nullopt;
  if (plus && digits.starts_with('-')) return std::nullopt;
  *rest = digits.substr(static_cast<size_t>(end - digits.data()));
  return value;
}

// The whole of `s` as a whole number, or nothing.
std::optional<int64_t> WholeNumber(std::string_view s) {
  std::string_view rest;
  auto value = LeadingWholeNumber(s, &rest);
  if (!value || !rest.empty()) return std::nullopt;
  return value;
}

// "H:M" (text after the minutes is ignored) within a day, as "HH:MM".
std::optional<std::string> ResetTime(std::string_view s) {
  std::string_view rest;
  const auto hours = LeadingWholeNumber(s, &rest);
  if (!hours || !rest.starts_with(':')) return std::nullopt;
  const auto minutes = LeadingWholeNumber(rest.substr(1), &rest);
  if (!minutes || *hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59) return std::nullopt;
  return fmt::format("{:02}:{:02}", *hours, *minutes);
}

bool IsPort(std::optional<int64_t> n) { return n && *n >= 1 && *n <= 65535; }

constexpr std::string_view kPortError = "Must be a valid port (1-65535)";

}  // namespace

setupModel newSetupModel(const std::string& configPath) {
  setupModel m;
  m.configPath = configPath;
  m.config.MEBlock = 1;
  m.config.TslPort = 40001;
  m.config.WebPort = 8080;
  m.config.OutputDir = "./stats";
  return m;
}

term::Cmd<setupMsg> setupModel::Init() const { return {}; }

Step setupModel::Update(const setupMsg& msg) const {
  const auto* key = std::get_if<term::Key>(&msg);
  if (key == nullptr) return {*this, {}};
  if (key->name == "ctrl+c") return {*this, term::Quit<setupMsg>()};
  switch (step) {
    case stepSource:
      return handleSourceStep(key->name);
    case stepCameraDone:
      return handleCameraDoneStep(key->name);
    case stepDone:
      return {*this, {}};
    default:
      return handleTextStep(key->name);
  }
}

Step setupModel::handleSourceStep(const std::string& key) const {
  setupModel m = *this;
  if (key == "j" || key == "down") {
    m.sourceIdx = 1;
  } else if (key == "k" || key == "up") {
    m.sourceIdx = 0;
  } else if (key == "enter") {
    m.err.clear();
    if (m.sourceIdx == 0) {
      m.config.Source = "atem";
      m.editBuf.clear();
      m.step = stepAtemIP;
    } else {
      m.config.Source = "tsl";
      m.editBuf = std::to_string(m.config.TslPort);
      m.step = stepTslPort;
    }
  }
  return {std::move(m), {}};
}

Step setupModel::handleTextStep(const std::string& key) const {
  if (key == "enter") return {submitField(), {}};
  setupModel m = *this;
  if (key == "esc") {
    m.step = prevStep();
    m.editBuf.clear();
    m.err.clear();
  } else if (key == "backspace") {
    if (!m.editBuf.empty()) m.editBuf.pop_back();
  } else if (key.size() == 1) {
    // Longer names are named keys, Alt combinations, non-ASCII characters
    // and pastes: none of them is typed into an answer.
    m.editBuf += key;
  }
  return {std::move(m), {}};
}

setupStep setupModel::prevStep() const {
  switch (step) {
    case stepAtemIP:
    case stepTslPort:
      return stepSource;
    case stepMEBlock:
      return stepAtemIP;
    case stepWebPort:
      return config.Source == "atem" ? stepMEBlock : stepTslPort;
    case stepOutputDir:
      return stepWebPort;
    case stepResetTime:
      return stepOutputDir;
    case stepCameraName:
      return cameras.empty() ? stepResetTime : stepCameraDone;
    case stepCameraID:
      return stepCameraName;
    default:
      return step;
  }
}

setupModel setupModel::submitField() const {
  setupModel m = *this;
  const std::string_view answer = TrimSpace(editBuf);
  auto reject = [&](std::string_view message) {
    m.err = message;
    return m;
  };
  auto advance = [&](setupStep next, std::string prefill) {
    m.err.clear();
    m.step = next;
    m.editBuf = std::move(prefill);
    return m;
  };
  switch (step) {
    case stepAtemIP:
      if (answer.empty()) return reject("ATEM IP is required");
      m.config.AtemIP = answer;
      return advance(stepMEBlock, std::to_string(m.config.MEBlock));
    case stepMEBlock: {
      const auto n = WholeNumber(answer.empty() ? "1" : answer);
      if (!n || *n < 1) return reject("Must be a positive number");
      m.config.MEBlock = *n;
      return advance(stepWebPort, std::to_string(m.config.WebPort));
    }
    case stepTslPort: {
      const auto n = WholeNumber(answer.empty() ? "40001" : answer);
      if (!IsPort(n)) return reject(kPortError);
      m.config.TslPort = *n;
      return advance(stepWebPort, std::to_string(m.config.WebPort));
    }
    case stepWebPort: {
      const auto n = WholeNumber(answer.empty() ? "8080" : answer);
      if (!IsPort(n)) return reject(kPortError);
      m.config.WebPort = *n;
      return advance(stepOutputDir, m.config.OutputDir);
    }
    case stepOutputDir:
      m.config.OutputDir = answer.empty() ? "./stats" : answer;
      return advance(stepResetTime, "");
    case stepResetTime:
      if (answer.empty()) {
        m.config.ResetTime.clear();
      } else if (auto time = ResetTime(answer)) {
        m.config.ResetTime = *time;
      } else {
        return reject("Must be HH:MM format (e.g. 06:00)");
      }
      return advance(stepCameraName, "");
    case stepCameraName:
      if (answer.empty()) return reject("Camera name is required");
      m.camName = answer;
      return advance(stepCameraID, "");
    case stepCameraID: {
      if (answer.empty()) return reject("Camera ID is required");
      const auto n = WholeNumber(answer);
      if (!n || *n < 0) return reject("Must be a non-negative number");
      m.cameras.push_back(CameraConfig{*n, m.camName});
      m.camName.clear();
      return advance(stepCameraDone, "");
    }
    default:
      return m;
  }
}

Step setupModel::handleCameraDoneStep(const std::string& key) const {
  setupModel m = *this;
  if (key == "a") {
    m.step = stepCameraName;
    m.editBuf.clear();
    m.err.clear();
  } else if (key == "d") {
    if (!m.cameras.empty()) m.cameras.pop_back();
  } else if (key == "enter") {
    if (m.cameras.empty()) {
      m.err = "At least one camera is required";
      return {std::move(m), {}};
    }
    m.config.Cameras = m.cameras;
    if (auto saved = SaveConfig(m.configPath, m.config); !saved) {
      m.err = "Failed to save config: " + saved.error().message;
      return {std::move(m), {}};
    }
    m.step = stepDone;
    return {std::move(m), term::Quit<setupMsg>()};
  }
  return {std::move(m), {}};
}

Result<void> RunSetup(const std::string& configPath) {
  auto ended = term::Run<setupModel, setupMsg>(newSetupModel(configPath));
  if (!ended) return std::unexpected(ended.error());
  return {};
}

}  // namespace cutledger
