#include "session.h"

namespace cutledger::sim {

SwitcherSession::SwitcherSession(uint16_t clientSession, uint16_t number, Instant now,
                                 uint16_t firstID)
    : clientSession_(clientSession),
      number_(static_cast<uint16_t>(0x8000 | number)),
      nextID_(static_cast<uint16_t>(firstID % atem::maxPacketID)),
      answerID_(static_cast<uint16_t>((firstID + atem::maxPacketID - 1) % atem::maxPacketID)),
      lastHeard_(now),
      lastSent_(now),
      answerSent_(now) {}

atem::Bytes SwitcherSession::HelloAnswer() const {
  const uint16_t fresh = number_ & 0x7FFF;
  const uint8_t high = static_cast<uint8_t>(fresh >> 8), low = static_cast<uint8_t>(fresh);
  const uint8_t payload[8] = {atem::helloOpcodeAccepted, 0, high, low, 0, 0, 0, 0};
  return atem::buildPacket(
      {.flags = atem::FlagNewSessionID, .session = clientSession_, .packetID = answerID_}, payload);
}

atem::Bytes SwitcherSession::build(atem::PacketFlag flags, uint16_t id,
                                   std::span<const uint8_t> payload) const {
  return atem::buildPacket(
      {.flags = flags, .session = number_, .ackID = lastClientID_, .packetID = id}, payload);
}

uint16_t SwitcherSession::Send(std::span<const uint8_t> payload, Instant now,
                               std::vector<atem::Bytes>& out) {
  uint16_t id = nextID_;
  nextID_ = atem::nextPacketID(nextID_);
  // A packet without payload is a ping: it also carries our acknowledgement.
  atem::PacketFlag flags = atem::FlagAckRequest | (payload.empty() ? atem::FlagAckReply : 0);
  atem::Bytes bytes = build(flags, id, payload);
  out.push_back(bytes);
  inFlight_.push_back({id, std::move(bytes), now});
  lastSent_ = now;
  return id;
}

ReceiveResult SwitcherSession::Receive(std::span<const uint8_t> datagram, Instant now,
                                       std::vector<atem::Bytes>& out) {
  ReceiveResult result;
  atem::packetHeader header = atem::parseHeader(datagram);
  if (header.length != datagram.size()) {
    result.ignored = true;
    return result;
  }
  lastHeard_ = now;
  if (header.Has(atem::FlagAckReply)) {
    established_ = true;
    if (!answerAcknowledged_ && header.ackID == answerID_) {
      answerAcknowledged_ = result.answerAcknowledged = true;
    }
    while (!inFlight_.empty() && atem::isPacketCoveredByACK(header.ackID, inFlight_.front().id)) {
      inFlight_.pop_front();
      ++result.acknowledged;
    }
  }
  if (header.Has(atem::FlagRetransmitRequest)) {
    bool from = false;
    for (sentPacket& packet : inFlight_) {
      from = from || packet.id == header.retransmitSource;
      if (!from) continue;
      packet.lastSent = now;
      out.push_back(packet.bytes);
      ++result.resent;
    }
  }
  if (header.Has(atem::FlagAckRequest)) {
    lastClientID_ = header.packetID;
    out.push_back(atem::buildACKPacket(number_, header.packetID));
  }
  return result;
}

int SwitcherSession::Tick(Instant now, std::vector<atem::Bytes>& out) {
  int resent = 0;
  if (!answerAcknowledged_) {
    if (now - answerSent_ < kResendInterval) return 0;
    answerSent_ = now;
    out.push_back(HelloAnswer());
    return 1;
  }
  for (sentPacket& packet : inFlight_) {
    if (now - packet.lastSent < kResendInterval) continue;
    packet.lastSent = now;
    atem::Bytes again = packet.bytes;
    again[0] |= static_cast<uint8_t>(atem::FlagIsRetransmit << 3);
    out.push_back(std::move(again));
    ++resent;
  }
  if (now - lastSent_ >= kPingInterval) Send({}, now, out);
  return resent;
}

}  // namespace cutledger::sim
