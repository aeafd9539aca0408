// Feeds arbitrary bytes to the cut log's readers, which read back whatever a
// crash, a full disk or a hand left in the output folder. They must never
// crash, and:
// - a line read as an event and written again (EncodeCutEvent) reads back as
//   the same event, its times to the millisecond the file keeps, and writes
//   the same line again;
// - the whole input read as a log gives the same events and end whether it
//   comes in one piece or in small ones, from memory or from a file through
//   the fixed read buffer.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cutlog.h"

namespace {

using namespace cutledger;

struct readLog {
  std::vector<CutEvent> events;
  Result<CutLogEnd> end;
};

// The input as a log, fed in pieces of `piece` bytes.
readLog readInPieces(std::string_view text, size_t piece) {
  readLog got;
  CutLogReader reader("fuzz.jsonl", [&](CutEvent&& e) { got.events.push_back(std::move(e)); });
  for (size_t at = 0; at < text.size(); at += piece) {
    if (!reader.Feed(text.substr(at, piece))) break;
  }
  got.end = reader.Finish();
  return got;
}

bool sameEnd(const Result<CutLogEnd>& a, const Result<CutLogEnd>& b, bool sameMessage) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return !sameMessage || a.error().message == b.error().message;
  return a->closed == b->closed && a->closedAt == b->closedAt && a->size == b->size &&
         a->events == b->events;
}

std::chrono::system_clock::time_point toMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

void checkRoundTrip(std::string_view line) {
  auto event = ParseCutEvent(line);
  if (!event) return;
  const std::string written = EncodeCutEvent(*event);
  auto again = ParseCutEvent(written);
  if (!again) std::abort();
  CutEvent want = *event;
  want.time = toMillis(want.time);
  want.gapEnd = toMillis(want.gapEnd);
  if (*again != want) std::abort();
  if (EncodeCutEvent(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkRoundTrip(text);

  const readLog whole = readInPieces(text, text.size() + 1);
  if (whole.end && (whole.end->size > size || whole.end->events != whole.events.size())) {
    std::abort();
  }
  for (const auto& e : whole.events) checkRoundTrip(EncodeCutEvent(e));
  // Pieces of a size the input chooses, so that lines end anywhere in them.
  const size_t piece = size == 0 ? 1 : data[0] % 13 + 1;
  const readLog pieces = readInPieces(text, piece);
  if (!sameEnd(whole.end, pieces.end, true) || (whole.end && whole.events != pieces.events)) {
    std::abort();
  }

  // The same bytes as a file, read through the fixed buffer.
  const int fd = memfd_create("cutlog_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (written == size) {
    std::vector<CutEvent> events;
    auto end = ReadCutLogStream("/proc/self/fd/" + std::to_string(fd),
                                [&](CutEvent&& e) { events.push_back(std::move(e)); });
    if (!sameEnd(whole.end, end, false) || (end && events != whole.events)) std::abort();
  }
  close(fd);
  return 0;
}
