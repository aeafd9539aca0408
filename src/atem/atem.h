#pragma once
// The switcher client: one per switcher. It owns the session and the mirrored
// switcher state, and applies every payload the switcher sends as a whole.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "atem/socket.h"
#include "atem/state.h"
#include "error.h"

namespace cutledger::atem {

/// The switcher's UDP control port.
inline constexpr int DefaultPort = 9910;

/// Settings of a client; the defaults are what the program uses.
struct AtemOptions {
  int port = DefaultPort;
  /// Told when an established session is torn down by a restart.
  std::function<void()> onDisconnected;
  /// Told after each payload has been applied.
  std::function<void()> onStateChanged;
  /// Told of each command block of a payload before the payload is applied.
  std::function<void(std::string_view name, std::span<const uint8_t> data)> onCommand;
  /// Session timing (tests shorten the silence timeout).
  socketTiming timing;
  /// The clock of the session's timers; empty: the real one.
  std::shared_ptr<Clock> clock;
  /// Replaces the process log as the sink of the client's log lines.
  socket::LogCallback onLog;
};

/// A client of one switcher. Creating it sends nothing.
class Atem {
 public:
  /// A client for the switcher at `address` (host name or IPv4 address).
  explicit Atem(std::string address, AtemOptions options = {});
  Atem(const Atem&) = delete;
  Atem& operator=(const Atem&) = delete;

  /// Resolves the address, opens the socket and sends the hello; it never
  /// waits for the switcher. On a running client it restarts the session.
  Result<void> Connect();
  /// Ends the session and its handlers; a later `Connect` starts afresh.
  void Close();
  /// The mirrored switcher state, the same object for the client's life.
  const State& GetState() const { return state_; }
  /// Where the switcher's initial dump (it ends with `InCm`) stands.
  struct dumpStatus {
    /// A dump has ended in some session: the state is filled in, and keeps
    /// its last values while a later session is lost or catching up.
    bool everEnded = false;
    /// A session is established and the switcher has sent its whole state in
    /// it. False from the moment a session is lost until the next one has
    /// caught up.
    bool caughtUp = false;
  };
  dumpStatus Dump() const;

 private:
  void handleCommands(std::span<const uint8_t> payload);

  AtemOptions options_;
  State state_;  // declared before `sock_`, so it outlives the session's handlers
  // The last session whose dump has ended; 0 before any. The one record of
  // the dump's end.
  std::atomic<uint64_t> caughtUpSession_{0};
  socket sock_;
};

}  // namespace cutledger::atem
