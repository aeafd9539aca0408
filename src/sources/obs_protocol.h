#pragma once
// The client side of the OBS websocket protocol (version 5, JSON text frames)
// without the network: the handshake, the state requests and the events that
// say which scene is on the program output and which inputs are shown there.
// The socket side lives in source_obs.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config.h"
#include "error.h"
#include "sources/source.h"

namespace cutledger {

/// Message kinds ("op") of the protocol.
inline constexpr int obsOpHello = 0;
inline constexpr int obsOpIdentify = 1;
inline constexpr int obsOpIdentified = 2;
inline constexpr int obsOpEvent = 5;
inline constexpr int obsOpRequest = 6;
inline constexpr int obsOpRequestResponse = 7;

/// The close code with which the server refuses a wrong password.
inline constexpr int obsCloseAuthenticationFailed = 4009;

/// Event subscription bits asked for in Identify: the general events (the
/// end of OBS), scene collections, scenes, inputs, and the opt-in
/// high-volume InputActiveStateChanged.
inline constexpr int64_t obsSubscribeGeneral = 1 << 0;
inline constexpr int64_t obsSubscribeConfig = 1 << 1;
inline constexpr int64_t obsSubscribeScenes = 1 << 2;
inline constexpr int64_t obsSubscribeInputs = 1 << 3;
inline constexpr int64_t obsSubscribeInputActiveStateChanged = 1 << 17;
inline constexpr int64_t obsSubscriptions = obsSubscribeGeneral | obsSubscribeConfig |
                                            obsSubscribeScenes | obsSubscribeInputs |
                                            obsSubscribeInputActiveStateChanged;

/// State requests in flight at once on one connection; the inputs' active
/// state is asked for in turns of this many, so that a long input list never
/// fills the write queue.
inline constexpr size_t kObsMaxInFlight = 32;

/// The text of a refused password, as the program reports it.
inline constexpr std::string_view kObsAuthFailed = "obs: authentication failed";

/// The answer to a Hello that asks for authentication:
/// base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string ObsAuthString(std::string_view password, std::string_view salt,
                          std::string_view challenge);

/// One connection's conversation with OBS: answers the Hello, asks for the
/// program scene and the inputs' active state once identified (and again when
/// the scene collection changes), and keeps what is on air from the answers
/// and the events. Only answers to requests in flight are read: whatever else
/// a server sends as an answer is dropped unread. Never holds the password
/// longer than the Hello needs it.
class ObsSession {
 public:
  explicit ObsSession(std::string password) : password_(std::move(password)) {}

  /// Reads one text message and returns the messages to send back; an error
  /// for a message that is no protocol message or comes out of turn.
  Result<std::vector<std::string>> Receive(std::string_view text);
  /// A Hello was read (and answered).
  bool HelloSeen() const { return helloSeen_; }
  /// OBS said Identified.
  bool Identified() const { return identified_; }
  /// Identified, and every answer to the state requests is in.
  bool Synced() const { return identified_ && inFlight_.empty() && waiting_.empty(); }
  /// Whether what is on air changed since the last call; clears the mark.
  bool TakeChanged() { return std::exchange(changed_, false); }
  /// OBS is shutting down (ExitStarted): the link ends soon.
  bool Exiting() const { return exiting_; }
  /// The program scene; empty until known.
  const std::optional<std::string>& ProgramScene() const { return programScene_; }
  /// The inputs OBS shows on its program output now.
  const std::set<std::string>& ActiveInputs() const { return active_; }

 private:
  // A request sent and not yet answered.
  struct request {
    std::string type;
    std::string sourceName;  // GetSourceActive's input
  };

  Result<std::vector<std::string>> hello(const nlohmann::json& data);
  std::vector<std::string> askState();
  void event(std::string_view type, const nlohmann::json& data, std::vector<std::string>& out);
  void answer(const nlohmann::json& data, std::vector<std::string>& out);
  void inputList(const nlohmann::json& response);
  void askWaiting(std::vector<std::string>& out);
  std::string send(std::string_view type, std::string sourceName = {});
  void setActive(const std::string& input, bool on);

  std::string password_;
  bool helloSeen_ = false;
  bool identified_ = false;
  bool exiting_ = false;
  bool changed_ = false;
  std::map<std::string, request> inFlight_;  // by request id
  std::deque<std::string> waiting_;          // inputs whose active state is still to ask
  int64_t nextID_ = 0;
  std::optional<std::string> programScene_;
  std::set<std::string> active_;
};

/// The input number the tracker sees for a scene: every scene its own number,
/// the same for the same name in every run, and negative, so that it never
/// meets a camera ID (those are never negative).
int64_t ObsSceneNumber(std::string_view sceneName);

/// What is on air for the tracker: the program scene's number and the IDs of
/// the cameras whose names are among the active inputs.
TallyPicture ObsPicture(const std::optional<std::string>& programScene,
                        const std::set<std::string>& active,
                        const std::vector<CameraConfig>& cameras);

}  // namespace cutledger
