#pragma once
// The emulated OBS Studio: a websocket server speaking protocol 5 (JSON), with
// an optional password. The show's input n is the scene "Scene n", which shows
// the input "Camera n"; a mix makes the target scene the program scene at its
// start and shows both cameras until its end, as OBS's transitions do.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "error.h"
#include "mixer.h"

namespace cutledger::sim {

/// In which order one change's events go out: OBS sends the scene change and
/// the inputs' active state separately, in an order that depends on the
/// transition.
enum class ObsEventOrder {
  kSceneFirst,   ///< the scene change, then the inputs
  kInputsFirst,  ///< the inputs, then the scene change
  kAlternate,    ///< one, then the other, change by change
};

/// A hostile or broken server, for the reader's robustness tests.
enum class ObsFault {
  kNone,
  kNoHello,     ///< accepts the websocket and never says Hello (pings are answered)
  kDeepAnswer,  ///< answers every request with a status nested 200,000 levels deep
  kFlood,       ///< once a client is identified, stops reading and sends a 60,000-input
                ///< GetInputList answer nobody asked for every 0.5 s
};

/// Reads "none", "no-hello", "deep-answer" or "flood".
Result<ObsFault> ParseObsFault(std::string_view text);

/// Settings of the OBS emulator.
struct ObsServerOptions {
  std::string bind = "127.0.0.1";
  uint16_t port = 4455;  ///< 0 lets the system choose (see Port)
  std::string password;  ///< empty: no authentication asked
  uint16_t inputs = 8;   ///< scenes and cameras 1 to inputs exist from the start
  ObsEventOrder order = ObsEventOrder::kAlternate;
  ObsFault fault = ObsFault::kNone;
};

/// Reads "scene-first", "inputs-first" or "alternate".
Result<ObsEventOrder> ParseObsEventOrder(std::string_view text);

/// The name of the show's scene `input`, and of the camera it shows.
std::string ObsSceneName(uint16_t input);
std::string ObsCameraName(uint16_t input);

/// The server: a Stage for the show runner. Its network runs on a thread of
/// its own; Serve plays the show on the caller's thread.
class ObsServer : public Stage {
 public:
  ObsServer(ObsServerOptions options, Events& events);
  ~ObsServer() override;
  ObsServer(const ObsServer&) = delete;
  ObsServer& operator=(const ObsServer&) = delete;

  /// Listens and shows `initial`.
  Result<void> Open(const MixerState& initial, Instant now);
  /// The port listened on (after Open).
  uint16_t Port() const;
  /// Plays the show until `stop` returns true or a quit step ends it.
  void Serve(Runner& runner, const std::function<bool()>& stop);

  void Show(const Change& change, const MixerState& state, Instant now) override;
  /// Drops every client and stops listening until `backAt`.
  void Restart(Instant now, Instant backAt) override;
  /// A client is identified and has every change.
  bool Synced() const override;
  bool HasSuperSource() const override { return false; }
  void SetLoss(double percent) override { (void)percent; }

  /// Event lines written on the network's thread since the last call.
  std::vector<std::string> TakeLines();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
  Events& events_;
};

}  // namespace cutledger::sim
