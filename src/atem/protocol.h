#pragma once
// The bytes exchanged with an ATEM switcher over UDP: the 12-byte packet header
// with its flag bits, the hello that opens a session, acknowledgements, 15-bit
// packet numbers and the command blocks carried in payloads. Everything here is
// stateless so both ends of the wire (the client and the switcher emulator) use
// the same code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cutledger::atem {

/// A datagram or payload as bytes.
using Bytes = std::vector<uint8_t>;

/// Flag bits carried in the top five bits of a header's first byte.
using PacketFlag = uint8_t;
/// The sender wants this packet acknowledged; it is sequenced by its number.
inline constexpr PacketFlag FlagAckRequest = 0x01;
/// Session opening: set in the hello and in the switcher's answer to it.
inline constexpr PacketFlag FlagNewSessionID = 0x02;
/// The packet repeats one sent before.
inline constexpr PacketFlag FlagIsRetransmit = 0x04;
/// The sender asks for the peer's packets again, from `retransmitSource` on.
inline constexpr PacketFlag FlagRetransmitRequest = 0x08;
/// The packet acknowledges the peer's packets up to and including `ackID`.
inline constexpr PacketFlag FlagAckReply = 0x10;

/// Bytes in every packet header; shorter datagrams are never packets.
inline constexpr size_t headerLength = 12;
/// Packet numbers run from 0 to 32767 and wrap to 0.
inline constexpr uint16_t maxPacketID = 32768;
/// Largest packet the 11-bit length field can describe.
inline constexpr size_t maxPacketLength = 0x07FF;
/// Bytes in a command block's own header (length, unread word, name).
inline constexpr size_t commandHeaderLength = 8;

/// The hello packet that opens every session, sent unchanged.
// clang-format off
inline constexpr std::array<uint8_t, 20> connectHello = {
    0x10, 0x14, 0x53, 0xAB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3A,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// clang-format on

/// Payload opcodes of the switcher's answer to the hello (payload byte 0).
inline constexpr uint8_t helloOpcodeConnect = 0x01;
inline constexpr uint8_t helloOpcodeAccepted = 0x02;
inline constexpr uint8_t helloOpcodeNoSlot = 0x03;
inline constexpr uint8_t helloOpcodeClosing = 0x04;

/// A parsed packet header.
struct packetHeader {
  PacketFlag flags = 0;
  uint16_t length = 0;
  uint16_t session = 0;
  uint16_t ackID = 0;
  uint16_t retransmitSource = 0;
  uint16_t packetID = 0;

  bool operator==(const packetHeader&) const = default;
  /// Whether every bit of `flag` is set.
  bool Has(PacketFlag flag) const { return (flags & flag) == flag; }
};

/// Reads a big-endian 16-bit value at `offset` (the caller checks the size).
inline uint16_t readU16(std::span<const uint8_t> data, size_t offset) {
  return static_cast<uint16_t>((data[offset] << 8) | data[offset + 1]);
}

/// Writes a big-endian 16-bit value at `offset` (the caller checks the size).
inline void writeU16(std::span<uint8_t> data, size_t offset, uint16_t value) {
  data[offset] = static_cast<uint8_t>(value >> 8);
  data[offset + 1] = static_cast<uint8_t>(value);
}

/// Parses the header at the start of `packet`; all zero when fewer than
/// `headerLength` bytes are given. `length` is not compared with the size.
packetHeader parseHeader(std::span<const uint8_t> packet);

/// The 12 header bytes for `header`; `flags` is cut to 5 bits and `length` to
/// 11 bits. `unread` is the word at offset 8 that receivers ignore.
std::array<uint8_t, headerLength> encodeHeader(const packetHeader& header, uint16_t unread = 0);

/// A whole packet: the header (with `length` set to the real size) followed by
/// `payload`. The caller keeps the payload within `maxPacketLength` - 12 bytes.
Bytes buildPacket(packetHeader header, std::span<const uint8_t> payload);

/// The 12-byte acknowledgement of `ackPacketID` in session `sessionID`.
Bytes buildACKPacket(uint16_t sessionID, uint16_t ackPacketID);

/// The number that follows `packetID` (15 bits, 32767 wraps to 0).
inline uint16_t nextPacketID(uint16_t packetID) {
  return static_cast<uint16_t>((packetID + 1) % maxPacketID);
}

/// Whether an acknowledgement of `ackID` covers `packetID`: true when
/// `packetID` lies at or less than half the number space behind `ackID`.
bool isPacketCoveredByACK(uint16_t ackID, uint16_t packetID);

/// Walks the command blocks of `payload` in order and calls
/// `handler(std::string_view name, std::span<const uint8_t> data)` once per
/// block. The walk stops silently at a block shorter than its own header or
/// running past the payload; blocks before it keep their effect.
template <class Handler>
void parseCommands(std::span<const uint8_t> payload, Handler&& handler) {
  size_t offset = 0;
  while (offset < payload.size()) {
    if (payload.size() - offset < commandHeaderLength) return;
    size_t blockLength = readU16(payload, offset);
    if (blockLength < commandHeaderLength || blockLength > payload.size() - offset) return;
    std::string_view name(reinterpret_cast<const char*>(payload.data() + offset + 4), 4);
    handler(name, payload.subspan(offset + commandHeaderLength, blockLength - commandHeaderLength));
    offset += blockLength;
  }
}

/// Appends one command block (`name` must be 4 characters) to `payload`.
void appendCommand(Bytes& payload, std::string_view name, std::span<const uint8_t> data);

/// The text in the first `maxLen` bytes of `data`, cut before the first zero.
std::string readNullTermString(std::span<const uint8_t> data, size_t maxLen);

/// The bytes written as hex text (two digits per byte, either case), as in
/// recorded traffic; empty when the text has an odd length or a non-hex digit.
std::optional<Bytes> decodeHex(std::string_view hex);

}  // namespace cutledger::atem
