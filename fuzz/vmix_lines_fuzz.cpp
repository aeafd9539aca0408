// A vMix connection's bytes, cut into lines and applied to the tally picture,
// as the source reads them. Oracles:
//   - the lines do not depend on how the bytes were split into reads (the
//     input is fed whole, then in pieces whose sizes come from its own bytes);
//   - no line is longer than the reader's bound or holds a line feed;
//   - the picture's program input is one of its live inputs, each live input
//     appears once, and nothing is live before a TALLY line was taken.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sources/vmix_lines.h"

using namespace cutledger;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> linesOf(std::span<const char> bytes, bool pieces) {
  VmixLineReader reader;
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t step = pieces ? 1 + static_cast<unsigned char>(bytes[at]) % 13 : bytes.size();
    step = std::min(step, bytes.size() - at);
    reader.Feed(bytes.subspan(at, step), lines);
    at += step;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const char> bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = linesOf(bytes, false);
  check(lines == linesOf(bytes, true));

  VmixTally tally;
  for (const std::string& line : lines) {
    check(line.size() <= kVmixMaxLine);
    check(line.find('\n') == std::string::npos);
    tally.Apply(line);
    TallyPicture picture = tally.Picture();
    std::set<int64_t> live(picture.live.begin(), picture.live.end());
    check(live.size() == picture.live.size());
    if (picture.program) check(live.contains(*picture.program));
    if (!tally.HasTally()) check(picture.live.empty());
  }
  return 0;
}
