/*
 * Serves emulated ATEM sessions on one UDP socket, driven round by round through Step. Each round
 * advances the show runner, which reports changes back through Show and Restart, then ticks every
 * session and reads what arrived. Everything a session queues passes through transmit, where the
 * link decides to deliver, drop, duplicate or hold it; held datagrams wait in held_ until tick
 * sends them. Peers are keyed by the client's endpoint text, and each gets the recorded dump only
 * after acknowledging the hello answer, then every later change of the show.
 */
#include "atem_server.h"

#include <fmt/format.h>

namespace cutledger::sim {
namespace {

// Session numbers appear in every event line as four hex digits, so 4 prints as 0x0004.
std::string sessionText(uint16_t number) { return fmt::format("0x{:04x}", number); }

}  // namespace

AtemServer::AtemServer(AtemOptions options, SwitcherImage image, Events& events)
    : options_(std::move(options)),
      image_(std::move(image)),
      events_(events),
      link_(options_.link, options_.seed),
      nextSessionNumber_(static_cast<uint16_t>(1 + options_.seed % 0x7000)) {}

Result<void> AtemServer::Open(Instant now) {
  auto local = ResolveEndpoint(options_.bind, options_.port);
  if (!local) return std::unexpected(local.error());
  auto socket = UdpSocket::Bind(*local);
  if (!socket) return std::unexpected(socket.error());
  socket_ = std::move(*socket);
  // Read back after binding because port 0 lets the system choose; Local() and the listening line
  // then report the real port.
  auto bound = socket_.Local();
  if (!bound) return std::unexpected(bound.error());
  local_ = *bound;
  uint32_t version = image_.ProtocolVersion();
  // The protocol version is printed as its high 16 bits, a dot, then its low 16 bits.
  events_.Print(now,
                fmt::format("listening {} model={} protocol={}.{} packets={} supersource={} {}",
                            local_.ToString(), image_.Name(), version >> 16, version & 0xFFFF,
                            image_.Payloads().size(), image_.HasSuperSource() ? "yes" : "no",
                            DescribePicture(image_.Picture())));
  return {};
}

void AtemServer::Serve(Runner& runner, const std::function<bool()>& stop) {
  while (!stop() && !runner.QuitRequested()) Step(runner, 5);
}

void AtemServer::Step(Runner& runner, int waitMs) {
  // The runner goes first, so a change it reports through Show is queued before this round's
  // resends and reads.
  runner.Advance(std::chrono::steady_clock::now(), *this);
  tick(std::chrono::steady_clock::now());
  // Nothing readable within waitMs: the round ends with only the show and the timers advanced.
  if (!socket_.Wait(waitMs)) return;
  atem::Bytes buffer(2048);
  Endpoint from;
  // Bounded, so a flood cannot starve the show and the sessions' timers.
  for (int i = 0; i < 256; ++i) {
    std::optional<size_t> size = socket_.Receive(buffer, from);
    if (!size) break;
    handle(from, std::span<const uint8_t>(buffer).first(*size), std::chrono::steady_clock::now());
  }
}

void AtemServer::tick(Instant now) {
  // Sends the held datagrams that are due; the index moves on only past one still waiting, because
  // erase shifts the next entry into slot i.
  for (size_t i = 0; i < held_.size();) {
    if (held_[i].due > now) {
      ++i;
      continue;
    }
    sendNow(held_[i].to, held_[i].bytes);
    held_.erase(held_.begin() + static_cast<ptrdiff_t>(i));
  }
  for (auto it = peers_.begin(); it != peers_.end();) {
    peer& p = it->second;
    if (p.session.ClientGone(now)) {
      events_.Print(now, fmt::format("session-closed {} reason=client-gone sessions={}",
                                     sessionText(p.session.Number()), peers_.size() - 1));
      it = peers_.erase(it);
      continue;
    }
    std::vector<atem::Bytes> out;
    // Read before Tick, so a resend is labelled by what the session was still waiting for when it
    // went out.
    bool answering = !p.session.AnswerAcknowledged();
    if (int resent = p.session.Tick(now, out); resent > 0) {
      events_.Print(
          now, answering
                   ? fmt::format("answer-resent {}", sessionText(p.session.Number()))
                   : fmt::format("resent {} packets={}", sessionText(p.session.Number()), resent));
    }
    transmit(p.endpoint, p.session.Number(), out, now);
    if (p.repeatAnswerAt && *p.repeatAnswerAt <= now) {
      // The fault asked for, so it bypasses the link's losses.
      p.repeatAnswerAt.reset();
      events_.Print(now, fmt::format("answer-repeated {}", sessionText(p.session.Number())));
      sendNow(p.endpoint, p.session.HelloAnswer());
    }
    ++it;
  }
}

void AtemServer::handle(const Endpoint& from, std::span<const uint8_t> datagram, Instant now) {
  if (offline(now)) return;
  atem::packetHeader header = atem::parseHeader(datagram);
  // Drops a datagram whose header length disagrees with its size or that is shorter than a header.
  if (header.length != datagram.size() || datagram.size() < atem::headerLength) return;
  // The hello itself is never lost, so a lossy link does not cost every
  // client a reconnect timeout before it sees anything; the answer may be
  // lost and is repeated until acknowledged.
  if (header.Has(atem::FlagNewSessionID)) {
    openSession(from, header, now);
    return;
  }
  // A datagram from an endpoint without a session is ignored; only a hello opens one.
  auto it = peers_.find(from.ToString());
  if (it == peers_.end()) return;
  peer& p = it->second;
  // Incoming loss is drawn only after the hello check and only for known peers.
  if (link_.IncomingLost()) {
    events_.Print(now, fmt::format("link-drop in {} packet={} ack={}",
                                   sessionText(p.session.Number()), header.packetID, header.ackID));
    return;
  }
  std::vector<atem::Bytes> out;
  ReceiveResult result = p.session.Receive(datagram, now, out);
  if (result.resent > 0) {
    events_.Print(now, fmt::format("resent {} packets={} reason=request",
                                   sessionText(p.session.Number()), result.resent));
  }
  transmit(p.endpoint, p.session.Number(), out, now);
  if (result.answerAcknowledged) {
    // The answer's acknowledgement triggers the dump, and the optional late repeat of the answer
    // is timed from this moment.
    sendDump(p, now);
    if (options_.dupAnswerAfter) p.repeatAnswerAt = now + *options_.dupAnswerAfter;
  }
  // Reported once per session, when the dump has gone out and the session has nothing left
  // unacknowledged.
  if (!p.reportedSynced && p.dumpSent && p.session.AllAcknowledged()) {
    p.reportedSynced = true;
    events_.Print(now, fmt::format("session-synced {}", sessionText(p.session.Number())));
  }
}

void AtemServer::openSession(const Endpoint& from, const atem::packetHeader& hello, Instant now) {
  std::string key = from.ToString();
  // A new hello from the same endpoint replaces its old session before the slot check, so a
  // reconnecting client never refuses itself.
  if (auto old = peers_.find(key); old != peers_.end()) {
    events_.Print(now, fmt::format("session-closed {} reason=new-hello sessions={}",
                                   sessionText(old->second.session.Number()), peers_.size() - 1));
    peers_.erase(old);
  }
  if (peers_.size() >= options_.maxSessions) {
    // The refusal echoes the client's session number, puts the no-slot opcode first in an 8-byte
    // payload and goes out directly, past the link.
    const uint8_t refusal[8] = {atem::helloOpcodeNoSlot, 0, 0, 0, 0, 0, 0, 0};
    sendNow(from, atem::buildPacket(
                      {.flags = atem::FlagNewSessionID, .session = hello.session, .packetID = 0},
                      refusal));
    events_.Print(now, fmt::format("session-refused peer={} reason=full", key));
    return;
  }
  uint16_t number = nextSessionNumber_;
  // Numbers run 1..0x7FFF and wrap: 0x7FFE becomes 0x7FFF, and 0x7FFF becomes 1.
  nextSessionNumber_ = static_cast<uint16_t>(nextSessionNumber_ % 0x7FFF + 1);
  SwitcherSession session(hello.session, number, now, options_.startID);
  auto [it, added] = peers_.emplace(key, peer{from, std::move(session)});
  peer& p = it->second;
  events_.Print(now, fmt::format("session-open {} peer={} sessions={}",
                                 sessionText(p.session.Number()), key, peers_.size()));
  // The answer takes the link like everything else; the session repeats it
  // until the client acknowledges it.
  std::vector<atem::Bytes> out = {p.session.HelloAnswer()};
  // The session is told the answer left even when the link then drops it; its repeats come from
  // Tick.
  p.session.AnswerSent(now);
  transmit(p.endpoint, p.session.Number(), out, now);
}

// Switchers send their state only once the client has acknowledged the
// answer, as the recorded exchanges show.
void AtemServer::sendDump(peer& p, Instant now) {
  std::vector<atem::Bytes> out;
  // Every recorded payload is queued through the session in recorded order, then all go out in one
  // transmit.
  for (const atem::Bytes& payload : image_.Payloads()) p.session.Send(payload, now, out);
  transmit(p.endpoint, p.session.Number(), out, now);
  // From here on Show sends this peer each change of the show.
  p.dumpSent = true;
  events_.Print(now, fmt::format("dump-sent {} packets={} {}", sessionText(p.session.Number()),
                                 image_.Payloads().size(), DescribePicture(image_.Picture())));
}

void AtemServer::transmit(const Endpoint& to, uint16_t session, std::vector<atem::Bytes>& datagrams,
                          Instant now) {
  for (atem::Bytes& bytes : datagrams) {
    // The packet number is read only for the log lines below.
    uint16_t id = atem::parseHeader(bytes).packetID;
    switch (link_.Outgoing()) {
      case LinkFate::kDeliver: sendNow(to, bytes); break;
      case LinkFate::kDrop:
        events_.Print(now, fmt::format("link-drop out {} packet={}", sessionText(session), id));
        break;
      case LinkFate::kDuplicate:
        events_.Print(now, fmt::format("link-dup out {} packet={}", sessionText(session), id));
        sendNow(to, bytes);
        sendNow(to, bytes);
        break;
      case LinkFate::kDelay:
        events_.Print(now, fmt::format("link-delay out {} packet={}", sessionText(session), id));
        // Held for kReorderDelay and sent later by tick, so packets transmitted after it can
        // arrive before it.
        held_.push_back({now + kReorderDelay, to, std::move(bytes)});
        break;
    }
  }
  // Empties the caller's vector, whose delayed elements were moved out above.
  datagrams.clear();
}

void AtemServer::sendNow(const Endpoint& to, const atem::Bytes& bytes) {
  auto sent = socket_.SendTo(to, bytes);
  // One line is enough; a vanished client is noticed by its session timeout.
  if (!sent && !sendErrorReported_) {
    sendErrorReported_ = true;
    events_.Print(std::chrono::steady_clock::now(),
                  fmt::format("send-error {}", sent.error().message));
  }
}

void AtemServer::Show(const Change& change, const MixerState& state, Instant now) {
  // Applied to the image before the offline check, so the image follows the show even while no
  // client can be reached.
  atem::Bytes payload = image_.Apply(change, state);
  if (offline(now)) return;
  for (auto& [key, p] : peers_) {
    if (!p.dumpSent) continue;  // its dump, when it goes, holds the change
    std::vector<atem::Bytes> out;
    p.session.Send(payload, now, out);
    transmit(p.endpoint, p.session.Number(), out, now);
  }
}

void AtemServer::Restart(Instant now, Instant backAt) {
  // Every session ends at once and held datagrams are discarded; handle then ignores all input
  // until backAt.
  for (const auto& [key, p] : peers_) {
    events_.Print(now,
                  fmt::format("session-closed {} reason=restart", sessionText(p.session.Number())));
  }
  peers_.clear();
  held_.clear();
  offlineUntil_ = backAt;
}

bool AtemServer::Synced() const {
  // With no peer at all the switcher does not count as synced.
  if (peers_.empty()) return false;
  for (const auto& [key, p] : peers_) {
    if (!p.dumpSent || !p.session.AllAcknowledged()) return false;
  }
  return true;
}

}  // namespace cutledger::sim
