#pragma once
// The emulated ATEM switcher on a UDP port: accepts client sessions, replays
// its recorded dump to each new client, and sends every change of the show to
// every connected client, through a link that may lose, duplicate and reorder.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "link.h"
#include "mixer.h"
#include "session.h"
#include "switcher_image.h"
#include "udp.h"

namespace cutledger::sim {

/// Settings of the emulated switcher.
struct AtemOptions {
  std::string bind = "127.0.0.1";
  uint16_t port = 9910;  ///< 0 picks a free port
  LinkOptions link;
  uint32_t seed = 1;
  size_t maxSessions = 8;
  /// The first packet number of every session (1 as switchers do; near
  /// 32767 to rehearse the wrap).
  uint16_t startID = 1;
  /// When set, the hello answer goes out once more this long after the
  /// client acknowledged it, as a switcher that missed the acknowledgement does.
  std::optional<Millis> dupAnswerAfter;
};

/// Clients a real switcher serves at once; further hellos are refused.
inline constexpr size_t kDefaultMaxSessions = 8;

/// The switcher: a Stage for the show runner and a UDP server.
class AtemServer : public Stage {
 public:
  AtemServer(AtemOptions options, SwitcherImage image, Events& events);

  /// Binds the UDP port and prints the "listening" line.
  Result<void> Open(Instant now);
  /// The bound endpoint (after Open).
  const Endpoint& Local() const { return local_; }

  /// Serves clients and plays the show until `stop` returns true or a quit step
  /// ends the show.
  void Serve(Runner& runner, const std::function<bool()>& stop);
  /// One round of serving: runs the show, ticks the sessions and handles what
  /// arrives within `waitMs` milliseconds.
  void Step(Runner& runner, int waitMs);

  void Show(const Change& change, const MixerState& state, Instant now) override;
  void Restart(Instant now, Instant backAt) override;
  bool Synced() const override;
  bool HasSuperSource() const override { return image_.HasSuperSource(); }
  void SetLoss(double percent) override { link_.SetLoss(percent); }

  /// Number of open sessions.
  size_t Sessions() const { return peers_.size(); }

 private:
  struct peer {
    Endpoint endpoint;
    SwitcherSession session;
    bool reportedSynced = false;
    bool dumpSent = false;                  // the dump waits for the answer's acknowledgement
    std::optional<Instant> repeatAnswerAt;  // --dup-answer: when the late repeat is due
  };
  struct heldDatagram {
    Instant due;
    Endpoint to;
    atem::Bytes bytes;
  };

  void tick(Instant now);
  void handle(const Endpoint& from, std::span<const uint8_t> datagram, Instant now);
  void openSession(const Endpoint& from, const atem::packetHeader& hello, Instant now);
  void sendDump(peer& p, Instant now);
  void transmit(const Endpoint& to, uint16_t session, std::vector<atem::Bytes>& datagrams,
                Instant now);
  void sendNow(const Endpoint& to, const atem::Bytes& bytes);
  bool offline(Instant now) const { return now < offlineUntil_; }

  AtemOptions options_;
  SwitcherImage image_;
  Events& events_;
  Link link_;
  UdpSocket socket_;
  Endpoint local_;
  std::map<std::string, peer> peers_;  // by the client's "host:port"
  std::vector<heldDatagram> held_;
  Instant offlineUntil_{};
  uint16_t nextSessionNumber_ = 1;
  bool sendErrorReported_ = false;
};

}  // namespace cutledger::sim
