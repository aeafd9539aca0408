#include "sources/tsl_stream.h"

#include "sources/source_tsl.h"

namespace cutledger {
namespace {

constexpr uint8_t kDle = 0xFE;
constexpr uint8_t kStx = 0x02;
// A 5.0 packet's byte count covers VERSION, FLAGS, SCREEN at least.
constexpr size_t kTsl50MinCount = 4;

// A 3.1 header byte is an address plus 128; bit 7 of the control byte is clear.
bool isDisplay31(std::span<const uint8_t> d) {
  return d[0] >= 0x80 && d[0] != 0xFF && (d[1] & 0x80) == 0;
}

}  // namespace

bool TslStreamReader::Feed(std::span<const uint8_t> bytes,
                           std::vector<std::vector<uint8_t>>& messages) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  return cut(messages);
}

long long TslStreamReader::framedLength() const {
  // Unstuff from after the DLE/STX until the byte count and as many bytes as
  // it names are there.
  size_t unstuffed = 0, count = 0, at = 2;
  uint8_t low = 0;
  while (true) {
    if (unstuffed >= 2 && unstuffed == count + 2) return static_cast<long long>(at);
    if (at >= pending_.size()) return 0;
    uint8_t b = pending_[at];
    if (b == kDle) {
      if (at + 1 >= pending_.size()) return 0;
      if (pending_[at + 1] != kDle) return -1;  // a lone DLE inside a packet
      ++at;
    }
    ++at;
    if (unstuffed == 0) low = b;
    if (unstuffed == 1) {
      count = size_t{low} | (size_t{b} << 8);
      if (count < kTsl50MinCount) return -1;
    }
    // The version byte of the standard layout is 0.
    if (unstuffed == 2 && b != 0) return -1;
    ++unstuffed;
  }
}

bool TslStreamReader::cut(std::vector<std::vector<uint8_t>>& messages) {
  size_t used = 0;
  bool sound = true;
  while (sound) {
    std::span<const uint8_t> rest(pending_.data() + used, pending_.size() - used);
    if (rest.size() < 2) break;
    if (framing_ == framing::kUnknown) {
      framing_ = rest[0] == kDle && rest[1] == kStx ? framing::k50 : framing::k31;
    }
    if (framing_ == framing::k31) {
      if (!isDisplay31(rest)) {
        sound = false;
        break;
      }
      if (rest.size() < tsl31DisplaySize) break;
      messages.emplace_back(rest.begin(), rest.begin() + tsl31DisplaySize);
      used += tsl31DisplaySize;
      continue;
    }
    if (rest[0] != kDle || rest[1] != kStx) {
      sound = false;
      break;
    }
    // framedLength reads pending_ from its start: move the rest there first.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(used));
    used = 0;
    long long length = framedLength();
    if (length < 0) sound = false;
    if (length <= 0) break;
    messages.emplace_back(pending_.begin(), pending_.begin() + length);
    used = static_cast<size_t>(length);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(used));
  return sound;
}

}  // namespace cutledger
