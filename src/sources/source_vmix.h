#pragma once
// The tally source backed by vMix over its TCP API (port 8099 by default):
// subscribes to the tally and activator lines, keeps the picture they give
// and reconnects for as long as the source is open.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "network_loop.h"
#include "sources/source.h"
#include "sources/vmix_lines.h"

namespace cutledger {

/// The vMix TCP API's port.
inline constexpr int64_t kVmixDefaultPort = 8099;

/// Timing of the link; the defaults follow the switcher link's back-off.
struct VmixTiming {
  /// The first wait before connecting again; it doubles after each failure.
  std::chrono::milliseconds retryInterval{1000};
  /// The longest wait between two attempts, and the silence after which a
  /// connection counts as lost.
  std::chrono::milliseconds timeout{5000};
  /// The silence after which the source asks for the tally (vMix says
  /// nothing while nothing changes).
  std::chrono::milliseconds probeAfter{2000};
};

/// A `TallySource` that watches one vMix instance. Camera IDs are vMix input
/// numbers.
class VmixSource : public TallySource {
 public:
  /// A source for `host`:`port` whose link runs on `loop` and times its
  /// retries and silences by `clock` (empty: the real one); not connected.
  VmixSource(std::string host, int64_t port, VmixTiming timing = {},
             NetworkLoop& loop = SharedNetworkLoop(), std::shared_ptr<Clock> clock = nullptr);
  ~VmixSource() override;
  VmixSource(const VmixSource&) = delete;
  VmixSource& operator=(const VmixSource&) = delete;

  /// Closes the connection and cancels the link's timers; once it returns,
  /// no handler of the link runs or will run. The picture stays. Callable
  /// from any thread, the loop's own handlers included.
  void Close() override;
  /// Starts the link, which connects and reconnects on the network loop until
  /// Close; an error only for an address that can never work ("vmix connect:
  /// invalid port"). Does nothing while the link runs.
  Result<void> Connect() override;

 private:
  struct link;
  /// Takes in the lines of one read (on the loop); true once this
  /// connection's tally has arrived.
  bool receive(const std::vector<std::string>& lines);
  void linkDown();
  /// What vMix reports, told on every change: connected while the tally of
  /// this connection has arrived; while it is not, the last picture stays.
  TallyPicture pictureLocked() const;

  const std::string host_;
  const int64_t port_;
  const VmixTiming timing_;

  NetworkLoop& loop_;
  const std::shared_ptr<Clock> clock_;
  std::shared_ptr<link> link_;  // used on the loop only, which serialises Connect and Close

  std::mutex mu_;  // guards the fields below
  VmixTally tally_;
  bool connected_ = false;
};

/// Builds the source; a port of 0 means kVmixDefaultPort.
std::shared_ptr<VmixSource> NewVmixSource(const std::string& host, int64_t port);

}  // namespace cutledger
