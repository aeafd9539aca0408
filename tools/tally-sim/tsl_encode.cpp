#include "tsl_encode.h"

#include <algorithm>

#include "text.h"

namespace cutledger::sim {
namespace {

constexpr size_t kTsl31TextSize = 16;
constexpr uint16_t flagControl = 0x01, flagText = 0x02;

void putU16LE(atem::Bytes& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

bool anyField(uint16_t control, uint16_t value) {
  return (control & 3) == value || ((control >> 2) & 3) == value || ((control >> 4) & 3) == value;
}

}  // namespace

Result<TslFormat> ParseTslFormat(std::string_view text) {
  if (text == "3.1") return TslFormat::kV31;
  if (text == "5.0") return TslFormat::kV50;
  if (text == "5.0-std") return TslFormat::kV50Standard;
  if (text == "5.0-dle") return TslFormat::kV50Dle;
  return Fail("unknown TSL version {} (3.1, 5.0, 5.0-std or 5.0-dle)", Quote(text));
}

atem::Bytes EncodeTsl31(std::span<const TslDisplay> displays) {
  atem::Bytes out;
  for (const TslDisplay& display : displays) {
    if (display.index > 126) continue;
    out.push_back(static_cast<uint8_t>(0x80 + display.index));
    uint8_t control = static_cast<uint8_t>(((display.control >> 6) & 3) << 4);
    if (anyField(display.control, tslTallyRed)) control |= 0x01;
    if (anyField(display.control, tslTallyGreen)) control |= 0x02;
    out.push_back(control);
    std::string text = display.text.substr(0, kTsl31TextSize);
    text.resize(kTsl31TextSize, ' ');
    out.insert(out.end(), text.begin(), text.end());
  }
  return out;
}

atem::Bytes EncodeTsl50(std::span<const TslDisplay> displays, uint16_t screen) {
  atem::Bytes out;
  putU16LE(out, 0);  // the byte count, filled in below
  out.push_back(0);
  putU16LE(out, screen);
  for (const TslDisplay& display : displays) {
    putU16LE(out, 8 + display.text.size());
    putU16LE(out, flagControl | flagText);
    putU16LE(out, display.index);
    putU16LE(out, display.control);
    out.insert(out.end(), display.text.begin(), display.text.end());
  }
  out[0] = static_cast<uint8_t>(out.size());
  out[1] = static_cast<uint8_t>(out.size() >> 8);
  return out;
}

atem::Bytes EncodeTsl50Standard(std::span<const TslDisplay> displays, uint16_t screen) {
  atem::Bytes out;
  putU16LE(out, 0);  // PBC, filled in below
  out.push_back(0);  // VER
  out.push_back(0);  // FLAGS
  putU16LE(out, screen);
  for (const TslDisplay& display : displays) {
    putU16LE(out, display.index);
    putU16LE(out, display.control);
    putU16LE(out, display.text.size());
    out.insert(out.end(), display.text.begin(), display.text.end());
  }
  size_t count = out.size() - 2;
  out[0] = static_cast<uint8_t>(count);
  out[1] = static_cast<uint8_t>(count >> 8);
  return out;
}

atem::Bytes StuffDle(std::span<const uint8_t> packet) {
  atem::Bytes out = {0xFE, 0x02};
  for (uint8_t byte : packet) {
    out.push_back(byte);
    if (byte == 0xFE) out.push_back(0xFE);
  }
  return out;
}

atem::Bytes EncodeTsl(TslFormat format, std::span<const TslDisplay> displays) {
  switch (format) {
    case TslFormat::kV31: return EncodeTsl31(displays);
    case TslFormat::kV50: return EncodeTsl50(displays);
    case TslFormat::kV50Standard: return EncodeTsl50Standard(displays);
    case TslFormat::kV50Dle: return StuffDle(EncodeTsl50Standard(displays));
  }
  return {};
}

namespace {

std::string centred(const std::string& label) {
  if (label.size() >= kTsl31TextSize) return label;
  std::string out((kTsl31TextSize - label.size()) / 2, ' ');
  out += label;
  out.resize(kTsl31TextSize, ' ');
  return out;
}

}  // namespace

TslDisplay AllOffDisplay() { return {tslBroadcastIndex, 0, ""}; }

std::vector<TslDisplay> TallyDisplays(const MixerState& state, uint16_t count,
                                      const TslLayout& layout) {
  std::vector<uint16_t> live = state.Live();
  std::vector<uint16_t> preview = state.Resolve(state.preview);
  std::vector<TslDisplay> displays;
  for (uint16_t index = 0; index < count; ++index) {
    uint16_t input = static_cast<uint16_t>(index + 1);
    uint16_t control = static_cast<uint16_t>((layout.brightness & 3) << 6);
    if (std::find(live.begin(), live.end(), input) != live.end()) {
      control |= tslTallyRed | tslTallyRed << 2 | tslTallyRed << 4;
    } else if (std::find(preview.begin(), preview.end(), input) != preview.end()) {
      control |= tslTallyGreen << 2;
    }
    std::string label = "CAM " + std::to_string(input);
    displays.push_back({static_cast<uint16_t>(layout.firstAddress + index), control,
                        layout.centreLabels ? centred(label) : label});
  }
  return displays;
}

}  // namespace cutledger::sim
