// One TCP sender's bytes, read at once and read again in pieces cut where the
// input says. The reader must never crash, and:
//   - the pieces give the same messages and the same verdict as the whole;
//   - the messages are the stream's first bytes, exactly and in order;
//   - in a 3.1 stream each is one display message, which
//     ParseTslStreamMessage reads as the one tally it is; in a DLE/STX framed
//     one each is one 5.0 packet, which it reads as such.
// Input: one byte n, then n piece sizes of a byte each (a size plus 1; the
// pieces repeat in turn, and without any the stream comes byte by byte), then
// the stream. n is taken modulo 16.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "sources/source_tsl.h"
#include "sources/tsl_stream.h"

using namespace cutledger;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Read {
  std::vector<std::vector<uint8_t>> messages;
  bool sound = true;
};

Read feed(std::span<const uint8_t> stream, std::span<const uint8_t> pieces) {
  TslStreamReader reader;
  Read read;
  for (size_t at = 0, turn = 0; at < stream.size(); ++turn) {
    size_t n = pieces.empty() ? 1 : size_t{pieces[turn % pieces.size()]} + 1;
    n = std::min(n, stream.size() - at);
    read.sound = reader.Feed(stream.subspan(at, n), read.messages) && read.sound;
    at += n;
  }
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> input(data, size);
  const size_t count = std::min<size_t>(input[0] % 16, input.size() - 1);
  std::span<const uint8_t> pieces = input.subspan(1, count);
  std::span<const uint8_t> stream = input.subspan(1 + count);

  TslStreamReader reader;
  Read whole;
  whole.sound = reader.Feed(stream, whole.messages);
  Read cut = feed(stream, pieces);
  check(cut.sound == whole.sound);
  check(cut.messages == whole.messages);

  // The first two bytes decide the framing of the whole stream.
  const bool framed = stream.size() >= 2 && stream[0] == 0xFE && stream[1] == 0x02;
  if (stream.size() >= 2) check(reader.Framed() == framed);
  size_t at = 0;
  for (const std::vector<uint8_t>& message : whole.messages) {
    check(message.size() <= stream.size() - at);
    check(std::equal(message.begin(), message.end(), stream.begin() + static_cast<ptrdiff_t>(at)));
    at += message.size();
    TslDatagram read = ParseTslStreamMessage(message, reader.Framed());
    if (framed) {
      check(read.format == tslFormat50Wrapped);
    } else {
      check(message.size() == tsl31DisplaySize && read.format == tslFormat31);
      check(read.updates.size() == 1 && read.updates[0].key == (message[0] & 0x7F));
    }
    ParseTslDatagram(message);  // read as a datagram too, as UDP would
  }
  return 0;
}
