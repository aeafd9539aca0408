#pragma once
// TSL over TCP: one sender's byte stream cut into the messages a datagram
// would carry. A 3.1 stream is 18-byte display messages back to back; a 5.0
// stream is packets in DLE/STX framing (0xFE 0x02, then the packet with every
// 0xFE doubled). The first bytes of a connection decide which it is.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace cutledger {

/// Cuts one TCP connection's bytes into whole TSL messages. Every byte is
/// looked at once, however the stream is cut into reads: the message being
/// received and how far its reading has come are kept between reads.
class TslStreamReader {
 public:
  /// Takes the next bytes and appends every message they complete, as
  /// ParseTslStreamMessage reads it (a 3.1 display message, or a 5.0 packet
  /// with its framing). False once the stream cannot be TSL (and on every call
  /// after that): the sender is then to be closed, and nothing of the broken
  /// message is appended. The messages are the same whatever pieces the
  /// stream comes in.
  bool Feed(std::span<const uint8_t> bytes, std::vector<std::vector<uint8_t>>& messages);
  /// Whether the stream is DLE/STX framed 5.0 (else 3.1, or not known yet).
  bool Framed() const { return framing_ == framing::k50; }

 private:
  enum class framing { kUnknown, k31, k50 };
  /// Takes bytes of a 5.0 packet after its DLE/STX up to its end or the end
  /// of `bytes`; returns how many it took, or -1 when the packet is broken.
  long long takePacket(std::span<const uint8_t> bytes);
  /// Takes one unstuffed byte of the packet; false when it cannot be 5.0.
  bool takeUnstuffed(uint8_t b);

  framing framing_ = framing::kUnknown;
  bool broken_ = false;
  std::vector<uint8_t> message_;  // the message being received, as sent
  // A 5.0 packet's reading: bytes unstuffed so far, the byte count once
  // known (its low byte before), and whether the last byte was a first DLE.
  size_t unstuffed_ = 0;
  size_t count_ = 0;
  bool dle_ = false;
};

}  // namespace cutledger
