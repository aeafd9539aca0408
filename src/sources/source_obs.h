#pragma once
// The tally source backed by OBS Studio over its websocket (protocol 5): a
// camera is an OBS input of the camera's name and is on air while OBS shows it
// on the program output; the program input is the program scene.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "config.h"
#include "network_loop.h"
#include "sources/source.h"

namespace cutledger {

/// The port OBS's websocket server listens on unless told otherwise.
inline constexpr int64_t kDefaultObsPort = 4455;

/// How the OBS link behaves.
struct ObsOptions {
  std::string host;
  int64_t port = kDefaultObsPort;
  /// Empty when OBS asks for none. Never logged or shown.
  std::string password;
  /// The back-off between attempts, as for the switcher link: the first
  /// retry after `retryInterval`, doubling up to `retryLongest`.
  std::chrono::milliseconds retryInterval{1000};
  std::chrono::milliseconds retryLongest{5000};
  /// A connection that takes longer than this to open, or is silent this long
  /// (a ping goes out at half of it), is given up.
  std::chrono::milliseconds linkTimeout{5000};
  /// OBS reports a scene change and the active state of its inputs as
  /// separate events, the latter up to a video frame or two later and in an
  /// order that depends on the transition. A change is handed to the tracker
  /// once no event came for `settleQuiet`, at the latest `settleLongest`
  /// after its first event, so that one scene change is one picture.
  std::chrono::milliseconds settleQuiet{80};
  std::chrono::milliseconds settleLongest{300};
};

/// A `TallySource` that follows OBS's program output.
class ObsSource : public TallySource {
 public:
  /// A source whose link runs on `loop` and times its retries and settling
  /// by `clock` (empty: the real one); not connected.
  ObsSource(ObsOptions options, std::vector<CameraConfig> cameras,
            NetworkLoop& loop = SharedNetworkLoop(), std::shared_ptr<Clock> clock = nullptr);
  ~ObsSource() override;
  ObsSource(const ObsSource&) = delete;
  ObsSource& operator=(const ObsSource&) = delete;

  /// Stops the link: its connection is closed and its timers cancelled, and
  /// once this returns no handler of it runs or will run. The last picture
  /// stays. Callable from any thread, the loop's own handlers included.
  void Close() override;
  /// Starts the link (nothing while it runs) and waits for the first attempt
  /// to end, at most `linkTimeout`, on the caller's thread (not at all when
  /// called on the network loop): kObsAuthFailed when OBS refuses the
  /// password (the link then stops instead of asking again); success once
  /// OBS's state is read, else why the last attempt failed while the link
  /// keeps trying with its back-off.
  Result<void> Connect() override;
  /// Takes the cameras' names as they are now (after an edit of the list)
  /// and tells the picture they make.
  void SetCameras(const std::vector<CameraConfig>& cameras) override;

 private:
  class link;
  friend class link;

  // Called on the network loop.
  void publish(std::optional<std::string> programScene, std::set<std::string> active);
  void linkDown();
  /// What is on air, told on every change: connected while a session with
  /// OBS is identified and has the current state.
  TallyPicture pictureLocked() const;

  const ObsOptions options_;
  NetworkLoop& loop_;
  const std::shared_ptr<Clock> clock_;
  std::shared_ptr<link> link_;  // used on the loop only, which serialises Connect and Close

  mutable std::shared_mutex mu_;  // guards everything below
  std::vector<CameraConfig> cameras_;
  std::optional<std::string> programScene_;
  std::set<std::string> active_;
  bool connected_ = false;
};

/// Builds the source for `config`'s OBS settings and cameras.
std::shared_ptr<ObsSource> NewObsSource(const std::string& host, int64_t port,
                                        const std::string& password,
                                        const std::vector<CameraConfig>& cameras);

}  // namespace cutledger
