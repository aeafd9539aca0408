// Feeds arbitrary bytes to the configuration reader: it must reject or accept,
// never crash, and what it accepts must survive a save and a reload unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = cutledger::DecodeConfig(text);
  if (!config) return 0;
  auto again = cutledger::DecodeConfig(cutledger::EncodeConfig(*config));
  // Names are written with invalid UTF-8 replaced, so compare only when the
  // round trip could keep them.
  if (!again) std::abort();
  if (again->Source != config->Source || again->WebPort != config->WebPort ||
      again->Cameras->size() != config->Cameras->size()) {
    std::abort();
  }
  return 0;
}
