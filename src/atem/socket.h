#pragma once
// One reliable session with one switcher over a connected UDP socket: the
// hello, the answer, in-sequence delivery of the switcher's numbered packets,
// batched acknowledgements, resend requests, and a fresh session whenever the
// switcher falls silent, stops making progress or a packet of ours is given
// up. Packets of another session and requests to resend a packet not in
// flight are ignored, and restarts come at most once per silence timeout, so
// that forged packets cannot keep the link down. A restart that cannot open
// the socket is tried again until the owner closes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "atem/protocol.h"
#include "clock.h"
#include "error.h"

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
  std::chrono::milliseconds readDeadline{500};
};

/// Counted packets that force an immediate acknowledgement.
inline constexpr int maxPacketPerACK = 16;
/// Resends after which a packet of ours is given up.
inline constexpr int maxPacketRetries = 10;
/// Largest datagram read.
inline constexpr size_t readBufferSize = 2048;
/// Receive buffer asked of the kernel: the initial dump arrives as a burst.
inline constexpr int receiveBufferBytes = 1 << 20;

/// The session with one switcher. Callbacks and settings are set before the
/// first `connect`; callbacks run without the session's lock held.
class socket {
 public:
  /// Receives each new payload (a copy the callee may keep) and its number.
  using CommandCallback = std::function<void(Bytes payload, uint16_t packetID)>;
  /// Receives one finished log line (without the "[atem] " prefix).
  using LogCallback = std::function<void(std::string_view line)>;

  /// A closed session for `address`:`port`; logs go to the process log.
  socket(std::string address, int port);
  /// Ends every task like `close`.
  ~socket();
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;

  /// Starts or restarts the session; returns once the hello is sent.
  Result<void> connect();
  /// Ends the session and every task; a later `connect` starts afresh.
  void close();

  /// The switcher to talk to.
  void setTarget(std::string address, int port);
  /// Called when an established session is torn down by a restart.
  void setOnDisconnect(std::function<void()> callback);
  /// Called on the read task for each payload that arrives in sequence.
  void setOnCommandReceived(CommandCallback callback);
  /// Replaces the log sink (it must not call back into the socket).
  void setOnLog(LogCallback callback);
  /// Replaces the timing (before `connect`).
  void setTiming(const socketTiming& timing);
  /// Replaces the clock that every timer and silence check reads (before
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
  /// Handles `datagram` as if the read task had just read it (for fuzzing
  /// and tests; without an open socket nothing is sent).
  void receiveDatagram(std::span<const uint8_t> datagram);

 private:
  friend class socketTestPeer;
  struct sessionSignals;
  struct udpConn;
  struct inFlightPacket {
    uint16_t packetID = 0;
    Bytes payload;
    std::chrono::steady_clock::time_point lastSent;
    int resent = 0;
  };
  using clock = std::chrono::steady_clock;

  Result<void> restartConnection(const sessionSignals* caller,
                                 std::shared_ptr<sessionSignals>* started = nullptr);
  void restartUntilRunning(std::shared_ptr<sessionSignals> caller, std::string_view failure);
  void readLoop(std::shared_ptr<sessionSignals> signals, std::shared_ptr<udpConn> conn);
  void reconnectLoop(std::shared_ptr<sessionSignals> signals);
  void restartWatcher(std::shared_ptr<sessionSignals> signals);
  void timerLoop(std::stop_token stop);
  void receivePacket(const sessionSignals& signals, std::span<const uint8_t> datagram);
  void receiveSessionAnswer(const packetHeader& header, std::span<const uint8_t> datagram,
                            std::unique_lock<std::mutex>& lock);

  // These expect `mu` held.
  void sendOrQueueACK();
  void sendPacketRaw(std::span<const uint8_t> packet);
  void triggerRetransmitTimer();
  void checkForRetransmit();
  bool isInFlight(uint16_t packetID) const;
  void retransmitFromLocked(uint16_t fromID);
  void requestRestart();
  void clearTimers();
  void closeSocket();
  void signalStop();
  void startTasks(const std::shared_ptr<sessionSignals>& signals,
                  const std::shared_ptr<udpConn>& conn);

  // These expect `mu` not held.
  void joinRetiredTasks();
  void stopTimerThread();
  clock::time_point now() const { return clock_->Now().mono; }
  // Waits on `wake` until `deadline` on the session's clock, or `stop`.
  void sleepUntil(std::condition_variable_any& wake, std::unique_lock<std::mutex>& lock,
                  const std::stop_token& stop, clock::time_point deadline) const;

  template <class... Args>
  void logMsg(fmt::format_string<Args...> format, Args&&... args) {
    onLog(fmt::format(format, std::forward<Args>(args)...));
  }

  mutable std::mutex mu;
  std::shared_ptr<Clock> clock_ = DefaultClock();  // set before any task runs
  std::string address;
  int port;
  std::shared_ptr<udpConn> conn;
  ConnectionState state = StateClosed;
  uint16_t session = 0;
  bool sessionFixed = false;  // `session` is the switcher's number for this session
  uint16_t nextSendPacketID = 1;
  clock::time_point lastReceivedAt;  // last packet accepted in sequence, or the last restart
  clock::time_point restartedAt;     // the last restart
  uint16_t lastReceivedPacketID = 0;
  uint64_t sessionsEstablished = 0;
  bool outageReported = false;  // the silence of this outage has been logged
  std::vector<inFlightPacket> inFlight;
  int receivedWithoutACK = 0;
  std::optional<clock::time_point> retransmitTimer;  // deadline of the pending check
  std::optional<clock::time_point> ackTimer;         // deadline of the pending ack
  bool timersChanged = false;
  std::condition_variable_any timerWake;
  std::shared_ptr<sessionSignals> current;  // stop signal and restart requests
  std::function<void()> onDisconnect;
  CommandCallback onCommandReceived;
  LogCallback onLog;
  bool debug = false;
  socketTiming timing;

  // Thread handles live apart from `mu` so they can be joined without it.
  std::mutex tasksMu;
  std::vector<std::jthread> tasks;  // the sessions' tasks not yet joined
  std::jthread timerThread;         // serves the acknowledgement and retransmit timers
};

}  // namespace cutledger::atem
