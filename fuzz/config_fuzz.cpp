// Feeds arbitrary bytes to the configuration reader: it must reject or accept,
// never crash, and what it accepts must survive a save and a reload whole:
// the reloaded configuration equals the accepted one in every field, and
// saving it again writes the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = cutledger::DecodeConfig(text);
  if (!config) return 0;
  const std::string saved = cutledger::EncodeConfig(*config);
  auto again = cutledger::DecodeConfig(saved);
  if (!again || *again != *config) std::abort();
  if (cutledger::EncodeConfig(*again) != saved) std::abort();
  return 0;
}
