#pragma once
// The switcher's side of one client session: answering the hello, numbering
// and sending packets, pruning them as the client acknowledges, resending what
// stays unacknowledged, pinging while idle and noticing a silent client. Pure
// logic without sockets: every call gets the time and collects the datagrams
// to send, so tests drive it packet by packet.

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "atem/protocol.h"
#include "mixer.h"

namespace cutledger::sim {

/// Unacknowledged packets older than this are sent again.
inline constexpr Millis kResendInterval{100};
/// Without anything else to send, a ping goes out after this long.
inline constexpr Millis kPingInterval{1000};
/// A client that sends nothing for this long has gone; its session ends.
inline constexpr Millis kClientTimeout{5000};

/// What one datagram from the client did.
struct ReceiveResult {
  int acknowledged = 0;             ///< packets of ours the client confirmed by it
  int resent = 0;                   ///< packets sent again on the client's request
  bool ignored = false;             ///< not a packet (wrong length)
  bool answerAcknowledged = false;  ///< this datagram acknowledged the hello answer
};

/// One client session on the switcher side.
class SwitcherSession {
 public:
  /// A session opened by a hello carrying `clientSession`; `number` is the
  /// switcher's session number (without the 0x8000 bit). Its numbered packets
  /// start at `firstID`; the answer carries the number before it.
  SwitcherSession(uint16_t clientSession, uint16_t number, Instant now, uint16_t firstID = 1);

  /// The answer to the hello: flag NewSessionID, the client's session number,
  /// the packet number before the first numbered one (0 as switchers do), and
  /// the new session number in the payload.
  atem::Bytes HelloAnswer() const;
  /// Notes that the answer went out now; until the client acknowledges it,
  /// Tick sends it again (unflagged, as switchers do) every kResendInterval.
  void AnswerSent(Instant now) { answerSent_ = now; }
  /// Whether the client has acknowledged the answer; switchers send their
  /// state only from then on.
  bool AnswerAcknowledged() const { return answerAcknowledged_; }

  /// Sends `payload` as the next numbered packet; appends it to `out`.
  uint16_t Send(std::span<const uint8_t> payload, Instant now, std::vector<atem::Bytes>& out);

  /// Handles one datagram from the client (not a hello); acknowledgements of
  /// the client's own numbered packets are appended to `out`.
  ReceiveResult Receive(std::span<const uint8_t> datagram, Instant now,
                        std::vector<atem::Bytes>& out);

  /// Resends the unacknowledged answer and overdue packets, and pings when
  /// idle; returns how many datagrams were resent.
  int Tick(Instant now, std::vector<atem::Bytes>& out);

  /// Whether the client has been silent for longer than kClientTimeout.
  bool ClientGone(Instant now) const { return now - lastHeard_ > kClientTimeout; }
  /// Whether the client has acknowledged anything yet.
  bool Established() const { return established_; }
  /// Whether every packet sent so far is acknowledged.
  bool AllAcknowledged() const { return inFlight_.empty(); }
  /// The session number the switcher's packets carry (0x8000 set).
  uint16_t Number() const { return number_; }
  /// Packets sent but not acknowledged yet.
  size_t InFlight() const { return inFlight_.size(); }

 private:
  struct sentPacket {
    uint16_t id = 0;
    atem::Bytes bytes;
    Instant lastSent;
  };

  atem::Bytes build(atem::PacketFlag flags, uint16_t id, std::span<const uint8_t> payload) const;

  uint16_t clientSession_;
  uint16_t number_;
  uint16_t nextID_;
  uint16_t answerID_;
  uint16_t lastClientID_ = 0;
  bool established_ = false;
  bool answerAcknowledged_ = false;
  Instant lastHeard_;
  Instant lastSent_;
  Instant answerSent_;
  std::deque<sentPacket> inFlight_;
};

}  // namespace cutledger::sim
