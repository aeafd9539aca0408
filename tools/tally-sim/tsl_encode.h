#pragma once
// TSL UMD tally datagrams as mixers and tally routers send them: version 3.1,
// and version 5.0 in three framings (the compact one whose packet count is the
// whole datagram, the standard one, and the standard one DLE/STX stuffed).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atem/protocol.h"
#include "error.h"
#include "mixer.h"

namespace cutledger::sim {

/// The datagram layouts the sender speaks.
enum class TslFormat {
  kV31,          ///< "3.1": 18-byte display messages back to back
  kV50,          ///< "5.0": byte count = datagram length, messages led by their length
  kV50Standard,  ///< "5.0-std": PBC, VER, FLAGS, SCREEN; INDEX, CONTROL, LENGTH, TEXT
  kV50Dle,       ///< "5.0-dle": the standard layout after DLE/STX, every DLE doubled
};

/// Parses "3.1", "5.0", "5.0-std" or "5.0-dle".
Result<TslFormat> ParseTslFormat(std::string_view text);

/// Values of a two-bit tally field of a 5.0 control word.
inline constexpr uint16_t tslTallyOff = 0, tslTallyRed = 1, tslTallyGreen = 2, tslTallyAmber = 3;

/// One display (one tally light and its label). `control` is laid out as the
/// 5.0 control word: bits 0-1 right-hand tally, 2-3 text tally, 4-5 left-hand
/// tally, 6-7 brightness.
struct TslDisplay {
  uint16_t index = 0;
  uint16_t control = 0;
  std::string text;
};

/// Version 3.1: per display the address plus 128, a control byte (bit 0 tally
/// 1 = any red field, bit 1 tally 2 = any green field, bits 4-5 brightness)
/// and 16 characters of text, space padded. Addresses above 126 are skipped.
atem::Bytes EncodeTsl31(std::span<const TslDisplay> displays);

/// Version 5.0, compact framing: byte count of the whole datagram, version 0,
/// screen; each message its length (counting itself), flags (control word and
/// text follow), index, control word, text.
atem::Bytes EncodeTsl50(std::span<const TslDisplay> displays, uint16_t screen = 0);

/// Version 5.0, standard framing: PBC (bytes after the count), VER 0, FLAGS 0,
/// SCREEN; each message INDEX, CONTROL, LENGTH of the text, TEXT. 16-bit
/// fields little-endian.
atem::Bytes EncodeTsl50Standard(std::span<const TslDisplay> displays, uint16_t screen = 0);

/// DLE/STX framing: 0xFE 0x02, then `packet` with every 0xFE doubled.
atem::Bytes StuffDle(std::span<const uint8_t> packet);

/// The datagram for `displays` in `format`.
atem::Bytes EncodeTsl(TslFormat format, std::span<const TslDisplay> displays);

/// How the displays look on the wire. The defaults are a mixer's; tally
/// routers differ in each (fixed address ranges, brightness 0, centred labels).
struct TslLayout {
  uint16_t firstAddress = 0;  ///< display address (3.1) or index (5.0) of input 1
  uint8_t brightness = 3;     ///< 0 to 3
  bool centreLabels = false;  ///< labels centred in 16 characters instead of left-aligned
};

/// The 5.0 broadcast index: a message to it applies to every display.
inline constexpr uint16_t tslBroadcastIndex = 0xFFFF;

/// Displays for the tallies of inputs 1 to count in `state`, at addresses
/// firstAddress and up: the inputs on air red (right-hand, text and left-hand
/// fields), the preview green on the text field, labels "CAM <input>".
std::vector<TslDisplay> TallyDisplays(const MixerState& state, uint16_t count,
                                      const TslLayout& layout = {});

/// A 5.0 message to the broadcast index with every tally off.
TslDisplay AllOffDisplay();

}  // namespace cutledger::sim
