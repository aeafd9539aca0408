#pragma once
// One reliable session with one switcher over a connected UDP socket: the
// hello, the answer, in-sequence delivery of the switcher's numbered packets,
// batched acknowledgements, resend requests, and a fresh session whenever the
// switcher falls silent, stops making progress or a packet of ours is given
// up. Packets of another session and requests to resend a packet not in
// flight are ignored, and restarts come at most once per silence timeout, so
// that forged packets cannot keep the link down. A restart that cannot open
// the socket is tried again until the owner closes.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/udp.hpp>

#include "atem/protocol.h"
#include "clock.h"
#include "clock_timer.h"
#include "error.h"
#include "network_loop.h"

namespace cutledger::atem {

/// Where a session stands.
using ConnectionState = int;
/// No session: after creation, during a restart, after a failed restart.
inline constexpr ConnectionState StateClosed = 0;
/// Hello sent, answer awaited.
inline constexpr ConnectionState StateSynSent = 1;
/// The switcher answered; its packets are processed.
inline constexpr ConnectionState StateEstablished = 2;
/// Closed by the owner.
inline constexpr ConnectionState StateDisconnected = 3;

/// Timing of a session. The defaults are what switchers expect; tests
/// shorten the silence checks.
struct socketTiming {
  std::chrono::milliseconds ackTimerInterval{5};
  std::chrono::milliseconds retransmitInterval{10};
  std::chrono::milliseconds inFlightTimeout{60};
  std::chrono::milliseconds connectionRetryInterval{1000};
  std::chrono::milliseconds connectionTimeout{5000};
};

/// Counted packets that force an immediate acknowledgement.
inline constexpr int kMaxPacketPerACK = 16;
/// Resends after which a packet of ours is given up.
inline constexpr int kMaxPacketRetries = 10;
/// Largest datagram read.
inline constexpr size_t kReadBufferSize = 2048;
/// Receive buffer asked of the kernel: the initial dump arrives as a burst.
inline constexpr int kReceiveBufferBytes = 1 << 20;

/// The session with one switcher, run on a network loop: every read, timer
/// and restart is a handler there. Callbacks and settings are set before the
/// first `connect`; callbacks run on the loop without the session's lock held.
class socket {
 public:
  /// Receives each new payload (a copy the callee may keep) and its number.
  using CommandCallback = std::function<void(Bytes payload, uint16_t packetID)>;
  /// Receives one finished log line (without the "[atem] " prefix).
  using LogCallback = std::function<void(std::string_view line)>;

  /// A closed session for `address`:`port` on `loop`; logs go to the process
  /// log.
  socket(std::string address, int port, NetworkLoop& loop = SharedNetworkLoop());
  /// Ends the session like `close`.
  ~socket();
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;

  /// Starts or restarts the session; returns once the hello is sent. The
  /// name lookup runs on the calling thread.
  Result<void> connect();
  /// Ends the session; returns once no handler of it runs or will run (also
  /// when called from a callback). A later `connect` starts afresh.
  void close();

  /// The switcher to talk to.
  void setTarget(std::string address, int port);
  /// Called when an established session is torn down by a restart.
  void setOnDisconnect(std::function<void()> callback);
  /// Called for each payload that arrives in sequence.
  void setOnCommandReceived(CommandCallback callback);
  /// Replaces the log sink (it must not call back into the socket).
  void setOnLog(LogCallback callback);
  /// Replaces the timing (before `connect`).
  void setTiming(const socketTiming& timing);
  /// Replaces the clock that every timer and silence check follows (before
  /// `connect`); tests move theirs by hand.
  void setClock(std::shared_ptr<Clock> clock);
  /// Logs every accepted and sent packet.
  void setDebug(bool debug);
  /// Where the session stands now.
  ConnectionState connectionState() const;
  /// Where the session stands and how many sessions the switcher has
  /// answered so far, read together: the count tells sessions apart.
  struct sessionStatus {
    ConnectionState state = StateClosed;
    uint64_t established = 0;
  };
  sessionStatus status() const;
  /// Handles `datagram` on the calling thread as if it had just been read
  /// (for fuzzing and tests; without an open socket nothing is sent).
  void receiveDatagram(std::span<const uint8_t> datagram);

 private:
  friend class socketTestPeer;
  using clock = std::chrono::steady_clock;
  using deadline = std::optional<clock::time_point>;
  struct inFlightPacket {
    uint16_t packetID = 0;
    Bytes payload;
    clock::time_point lastSent;
    int resent = 0;
  };
  // The tries of one outage's restart: what failed, the failure logged last,
  // the wait before the next try.
  struct retrying {
    std::string failure;
    std::string logged;
    std::chrono::milliseconds delay{};
  };
  using endpoint = boost::asio::ip::udp::endpoint;

  // These run on the loop with `mu_` not held.
  uint64_t beginSession(bool byOwner, std::string& host, int& port);
  Result<void> openSession(uint64_t generation, const endpoint& target);
  void restartOutage(std::string_view failure);
  void tryRestart();
  void finishRestart(uint64_t generation, const Result<endpoint>& target);
  void onWake();
  void onReceived(uint64_t generation, const boost::system::error_code& ec, size_t size);
  void receivePacket(uint64_t generation, std::span<const uint8_t> datagram);
  void receiveSessionAnswer(const packetHeader& header, std::span<const uint8_t> datagram,
                            std::unique_lock<std::mutex>& lock);

  // These expect `mu_` held.
  void startReceive(uint64_t generation);
  void sendOrQueueACK();
  void sendPacketRaw(std::span<const uint8_t> packet);
  void triggerRetransmitTimer();
  void checkForRetransmit();
  bool isInFlight(uint16_t packetID) const;
  void retransmitFromLocked(uint16_t fromID);
  void requestRestart();
  void setDeadline(deadline& which, clock::time_point at);
  void wakeAtEarliest();
  void clearDeadlines();
  void closeSocket();
  clock::time_point now() const { return clock_->Now().mono; }

  template <class... Args>
  void logMsg(fmt::format_string<Args...> format, Args&&... args) {
    onLog_(fmt::format(format, std::forward<Args>(args)...));
  }

  NetworkLoop& loop_;
  mutable std::mutex mu_;
  std::shared_ptr<Clock> clock_ = DefaultClock();
  std::unique_ptr<ClockTimer> wake_;  // wakes `onWake` at the earliest deadline
  std::string address_;
  int port_;
  // Counts sessions begun and closes: a handler of an older one finds its
  // number outdated and does nothing.
  uint64_t generation_ = 0;
  std::optional<boost::asio::ip::udp::socket> conn_;  // opened and closed on the loop
  boost::asio::ip::udp::resolver resolver_;           // looks names up for restarts
  std::array<uint8_t, kReadBufferSize> readBuffer_;   // of the one read in flight
  ConnectionState state_ = StateClosed;
  uint16_t session_ = 0;
  bool sessionFixed_ = false;  // `session_` is the switcher's number for this session
  uint16_t nextSendPacketID_ = 1;
  clock::time_point lastReceivedAt_;  // last packet accepted in sequence, or the last restart
  clock::time_point restartedAt_;     // the last restart
  uint16_t lastReceivedPacketID_ = 0;
  uint64_t sessionsEstablished_ = 0;
  bool establishedUntold_ = false;  // a session was established and its end not yet told
  bool outageReported_ = false;     // the silence of this outage has been logged
  std::vector<inFlightPacket> inFlight_;
  int receivedWithoutACK_ = 0;
  deadline ackAt_;           // the batched acknowledgement
  deadline retransmitAt_;    // the next look at the packets in flight
  deadline silenceCheckAt_;  // the next look at the session's progress
  deadline restartAt_;       // a restart the session asked for
  deadline retryAt_;         // the next try of a restart that failed
  retrying retrying_;
  std::function<void()> onDisconnect_;
  CommandCallback onCommandReceived_;
  LogCallback onLog_;
  bool debug_ = false;
  socketTiming timing_;
  // Handlers hold it weakly: once it is gone (on the loop) they do nothing.
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace cutledger::atem
