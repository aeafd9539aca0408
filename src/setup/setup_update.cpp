// The wizard's keys, checks and save.

#include <string_view>

#include "setup/setup.h"
#include "text.h"

namespace cutledger {
namespace {

using Step = std::pair<setupModel, term::Cmd<setupMsg>>;

}  // namespace

setupModel newSetupModel(const std::string& configPath) {
  setupModel m;
  m.configPath = configPath;
  m.config.MEBlock = kDefaultMEBlock;
  m.config.TslPort = kDefaultTslPort;
  m.config.WebPort = kDefaultWebPort;
  m.config.OutputDir = kDefaultOutputDir;
  return m;
}

term::Cmd<setupMsg> setupModel::Init() const { return {}; }

Step setupModel::Update(const setupMsg& msg) const {
  const auto* key = std::get_if<term::Key>(&msg);
  if (key == nullptr) return {*this, {}};
  if (key->name == "ctrl+c") return {*this, term::Quit<setupMsg>()};
  switch (step) {
    case stepSource: return handleSourceStep(key->name);
    case stepCameraDone: return handleCameraDoneStep(key->name);
    case stepDone: return {*this, {}};
    default: return handleTextStep(key->name);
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
    m.editBuf = DropLastChar(m.editBuf);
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
    case stepTslPort: return stepSource;
    case stepMEBlock: return stepAtemIP;
    case stepWebPort: return config.Source == "atem" ? stepMEBlock : stepTslPort;
    case stepOutputDir: return stepWebPort;
    case stepResetTime: return stepOutputDir;
    case stepCameraName: return cameras.empty() ? stepResetTime : stepCameraDone;
    case stepCameraID: return stepCameraName;
    default: return step;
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
      const Result<int64_t> n = answer.empty() ? kDefaultMEBlock : CheckMEBlock(answer);
      if (!n) return reject(n.error().message);
      m.config.MEBlock = *n;
      return advance(stepWebPort, std::to_string(m.config.WebPort));
    }
    case stepTslPort: {
      const Result<int64_t> n = answer.empty() ? kDefaultTslPort : CheckPort(answer);
      if (!n) return reject(n.error().message);
      m.config.TslPort = *n;
      return advance(stepWebPort, std::to_string(m.config.WebPort));
    }
    case stepWebPort: {
      const Result<int64_t> n = answer.empty() ? kDefaultWebPort : CheckPort(answer);
      if (!n) return reject(n.error().message);
      m.config.WebPort = *n;
      return advance(stepOutputDir, m.config.OutputDir);
    }
    case stepOutputDir:
      m.config.OutputDir = OutputDirOrDefault(answer);
      return advance(stepResetTime, "");
    case stepResetTime: {
      // Unlike the settings editor, the wizard has never taken white space
      // between the colon and the minutes.
      auto time = CheckResetTime(answer, false);
      if (!time) return reject(time.error().message);
      m.config.ResetTime = *time;
      return advance(stepCameraName, "");
    }
    case stepCameraName:
      if (answer.empty()) return reject("Camera name is required");
      m.camName = answer;
      return advance(stepCameraID, "");
    case stepCameraID: {
      const auto n = CheckCameraID(answer);
      if (!n) return reject(n.error().message);
      m.cameras.push_back(CameraConfig{*n, m.camName});
      m.camName.clear();
      return advance(stepCameraDone, "");
    }
    default: return m;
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
