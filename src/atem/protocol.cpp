#include "atem/protocol.h"

#include <algorithm>

namespace cutledger::atem {

packetHeader parseHeader(std::span<const uint8_t> packet) {
  if (packet.size() < headerLength) return {};
  uint16_t first = readU16(packet, 0);
  return packetHeader{
      .flags = static_cast<PacketFlag>(packet[0] >> 3),
      .length = static_cast<uint16_t>(first & maxPacketLength),
      .session = readU16(packet, 2),
      .ackID = readU16(packet, 4),
      .retransmitSource = readU16(packet, 6),
      .packetID = readU16(packet, 10),
  };
}

std::array<uint8_t, headerLength> encodeHeader(const packetHeader& header, uint16_t unread) {
  std::array<uint8_t, headerLength> out{};
  uint16_t first =
      static_cast<uint16_t>(((header.flags & 0x1F) << 11) | (header.length & maxPacketLength));
  writeU16(out, 0, first);
  writeU16(out, 2, header.session);
  writeU16(out, 4, header.ackID);
  writeU16(out, 6, header.retransmitSource);
  writeU16(out, 8, unread);
  writeU16(out, 10, header.packetID);
  return out;
}

Bytes buildPacket(packetHeader header, std::span<const uint8_t> payload) {
  header.length = static_cast<uint16_t>(headerLength + payload.size());
  auto head = encodeHeader(header);
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes buildACKPacket(uint16_t sessionID, uint16_t ackPacketID) {
  auto head = encodeHeader(packetHeader{
      .flags = FlagAckReply, .length = headerLength, .session = sessionID, .ackID = ackPacketID});
  return Bytes(head.begin(), head.end());
}

bool isPacketCoveredByACK(uint16_t ackID, uint16_t packetID) {
  constexpr uint32_t tolerance = maxPacketID / 2;
  // Widened so that the sums stay exact for any 16-bit input.
  uint32_t ack = ackID;
  uint32_t pkt = packetID;
  if (pkt == ack) return true;
  bool shortlyBefore = pkt < ack && pkt + tolerance > ack;
  bool shortlyAfter = pkt > ack && pkt < ack + tolerance;
  bool beforeWrap = pkt > ack + tolerance;
  return (shortlyBefore || beforeWrap) && !shortlyAfter;
}

void appendCommand(Bytes& payload, std::string_view name, std::span<const uint8_t> data) {
  size_t start = payload.size();
  payload.resize(start + commandHeaderLength);
  writeU16(payload, start, static_cast<uint16_t>(commandHeaderLength + data.size()));
  for (size_t i = 0; i < 4; ++i) {
    payload[start + 4 + i] = i < name.size() ? static_cast<uint8_t>(name[i]) : 0;
  }
  payload.insert(payload.end(), data.begin(), data.end());
}

std::string readNullTermString(std::span<const uint8_t> data, size_t maxLen) {
  auto limited = data.first(std::min(maxLen, data.size()));
  auto end = std::find(limited.begin(), limited.end(), uint8_t{0});
  return std::string(limited.begin(), end);
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Bytes> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hexDigit(hex[i]);
    int low = hexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace cutledger::atem
