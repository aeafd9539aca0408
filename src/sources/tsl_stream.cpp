#include "sources/tsl_stream.h"

#include <algorithm>
#include <cstring>

#include "sources/source_tsl.h"

namespace cutledger {
namespace {

constexpr uint8_t kDle = 0xFE;
constexpr uint8_t kStx = 0x02;
// A 5.0 packet's byte count covers VERSION, FLAGS, SCREEN at least.
constexpr size_t kTsl50MinCount = 4;
// Bytes of a 5.0 packet before the ones its byte count covers.
constexpr size_t kTsl50CountSize = 2;

// A 3.1 header byte is an address plus 128; bit 7 of the control byte is clear.
bool isDisplay31(std::span<const uint8_t> d) {
  return d[0] >= 0x80 && d[0] != 0xFF && (d[1] & 0x80) == 0;
}

}  // namespace

bool TslStreamReader::Feed(std::span<const uint8_t> bytes,
                           std::vector<std::vector<uint8_t>>& messages) {
  if (broken_) return false;
  auto complete = [&] {
    messages.push_back(std::move(message_));
    message_.clear();
  };
  size_t at = 0;
  bool sound = true;
  while (sound && at < bytes.size()) {
    // The first two bytes of a message tell a DLE/STX from a 3.1 header.
    if (message_.size() < 2) {
      message_.push_back(bytes[at++]);
      if (message_.size() < 2) continue;
      const bool dleStx = message_[0] == kDle && message_[1] == kStx;
      if (framing_ == framing::kUnknown) framing_ = dleStx ? framing::k50 : framing::k31;
      sound = framing_ == framing::k31 ? isDisplay31(message_) : dleStx;
      unstuffed_ = 0;
      count_ = 0;
      dle_ = false;
      continue;
    }
    if (framing_ == framing::k31) {
      const size_t n = std::min(tsl31DisplaySize - message_.size(), bytes.size() - at);
      message_.insert(message_.end(), bytes.begin() + at, bytes.begin() + at + n);
      at += n;
      if (message_.size() == tsl31DisplaySize) complete();
      continue;
    }
    const long long taken = takePacket(bytes.subspan(at));
    sound = taken >= 0;
    if (!sound) break;
    at += static_cast<size_t>(taken);
    if (unstuffed_ >= kTsl50CountSize && unstuffed_ == count_ + kTsl50CountSize) complete();
  }
  if (sound) return true;
  broken_ = true;
  message_.clear();
  return false;
}

long long TslStreamReader::takePacket(std::span<const uint8_t> bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // Past the header, the bytes up to the next DLE or the packet's end are
    // taken as they are.
    if (!dle_ && unstuffed_ > kTsl50CountSize) {
      const size_t wanted = count_ + kTsl50CountSize - unstuffed_;
      const size_t span = std::min(wanted, bytes.size() - at);
      const void* dle = std::memchr(bytes.data() + at, kDle, span);
      const size_t plain =
          dle == nullptr
              ? span
              : static_cast<size_t>(static_cast<const uint8_t*>(dle) - (bytes.data() + at));
      at += plain;
      unstuffed_ += plain;
      if (plain == wanted || at == bytes.size()) break;
    }
    const uint8_t b = bytes[at++];
    if (dle_) {
      if (b != kDle) return -1;  // a lone DLE inside a packet
      dle_ = false;
    } else if (b == kDle) {
      dle_ = true;
      continue;
    }
    if (!takeUnstuffed(b)) return -1;
    if (unstuffed_ >= kTsl50CountSize && unstuffed_ == count_ + kTsl50CountSize) break;
  }
  message_.insert(message_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(at));
  return static_cast<long long>(at);
}

bool TslStreamReader::takeUnstuffed(uint8_t b) {
  if (unstuffed_ == 0) count_ = b;
  if (unstuffed_ == 1) {
    count_ |= size_t{b} << 8;
    if (count_ < kTsl50MinCount) return false;
  }
  // The version byte of the standard layout is 0.
  if (unstuffed_ == 2 && b != 0) return false;
  ++unstuffed_;
  return true;
}

}  // namespace cutledger
