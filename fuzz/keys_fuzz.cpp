// Key decoding over arbitrary input: every call must make progress when
// flushed, never read past the input, and never wait on a complete key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "term/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const cutledger::term::DecodedKey waiting = cutledger::term::DecodeKey(input, false);
    if (waiting.used > input.size()) std::abort();
    const cutledger::term::DecodedKey k = cutledger::term::DecodeKey(input, true);
    if (k.used == 0 || k.used > input.size()) std::abort();
    if (waiting.used != 0 && (waiting.used != k.used || waiting.name != k.name)) std::abort();
    input.remove_prefix(k.used);
  }
  return 0;
}
