#include "term/style.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "text.h"

namespace cutledger::term {
namespace {

// -1 while nothing is set; otherwise a ColorProfile.
std::atomic<int> profileOverride{-1};

ColorProfile Detect() {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  return ProfileFor(isatty(STDOUT_FILENO) != 0, env("TERM"), std::getenv("NO_COLOR") != nullptr,
                    env("COLORTERM"));
}

struct Rgb {
  int r, g, b;
};

// The 256-colour palette as xterm shows it.
Rgb PaletteRgb(int index) {
  static constexpr std::array<Rgb, 16> kBase{{{0, 0, 0},
                                              {205, 0, 0},
                                              {0, 205, 0},
                                              {205, 205, 0},
                                              {0, 0, 238},
                                              {205, 0, 205},
                                              {0, 205, 205},
                                              {229, 229, 229},
                                              {127, 127, 127},
                                              {255, 0, 0},
                                              {0, 255, 0},
                                              {255, 255, 0},
                                              {92, 92, 255},
                                              {255, 0, 255},
                                              {0, 255, 255},
                                              {255, 255, 255}}};
  if (index < 16) return kBase[static_cast<size_t>(index)];
  if (index < 232) {
    const int i = index - 16;
    auto level = [](int v) { return v == 0 ? 0 : 55 + v * 40; };
    return {level(i / 36), level((i / 6) % 6), level(i % 6)};
  }
  const int grey = 8 + (index - 232) * 10;
  return {grey, grey, grey};
}

// The closest of the 16 basic colours to a 256-palette colour.
int NearestBasic(int index) {
  const Rgb c = PaletteRgb(index);
  int best = 0;
  long bestDist = -1;
  for (int i = 0; i < 16; ++i) {
    const Rgb p = PaletteRgb(i);
    const long d = long{c.r - p.r} * (c.r - p.r) + long{c.g - p.g} * (c.g - p.g) +
                   long{c.b - p.b} * (c.b - p.b);
    if (bestDist < 0 || d < bestDist) {
      best = i;
      bestDist = d;
    }
  }
  return best;
}

// The SGR parameter for a foreground palette colour in `profile`.
std::string ForegroundCode(int index, ColorProfile profile) {
  index = std::clamp(index, 0, 255);
  if (profile == ColorProfile::kAnsi256) return fmt::format("38;5;{}", index);
  if (index >= 16) index = NearestBasic(index);
  return std::to_string(index < 8 ? 30 + index : 90 + index - 8);
}

// Wraps each non-empty line in `codes` and a reset.
std::string Paint(std::string_view text, const std::string& codes) {
  if (codes.empty()) return std::string(text);
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    if (!line.empty()) out += fmt::format("\x1b[{}m{}\x1b[0m", codes, line);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

ColorProfile ProfileFor(bool tty, std::string_view term, bool noColor, std::string_view colorTerm) {
  if (!tty || noColor || term.empty() || term == "dumb") return ColorProfile::kNone;
  if (term.find("256color") != std::string_view::npos || colorTerm == "truecolor" ||
      colorTerm == "24bit")
    return ColorProfile::kAnsi256;
  return ColorProfile::kAnsi16;
}

ColorProfile DetectedProfile() {
  const int set = profileOverride.load();
  if (set >= 0) return static_cast<ColorProfile>(set);
  static const ColorProfile detected = Detect();
  return detected;
}

void SetProfile(ColorProfile profile) { profileOverride.store(static_cast<int>(profile)); }

Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}

Style Style::Underline(bool on) const {
  Style s = *this;
  s.underline_ = on;
  return s;
}

Style Style::Foreground(int paletteIndex) const {
  Style s = *this;
  s.fg_ = paletteIndex;
  return s;
}

Style Style::RoundedBorder(int paletteIndex) const {
  Style s = *this;
  s.border_ = true;
  s.borderColor_ = paletteIndex;
  return s;
}

Style Style::Padding(int vertical, int horizontal) const {
  Style s = *this;
  s.padV_ = std::max(vertical, 0);
  s.padH_ = std::max(horizontal, 0);
  return s;
}

std::string Style::Render(std::string_view text) const {
  const ColorProfile profile = DetectedProfile();
  std::string codes;
  if (profile != ColorProfile::kNone) {
    std::vector<std::string> parts;
    if (bold_) parts.push_back("1");
    if (underline_) parts.push_back("4");
    if (fg_) parts.push_back(ForegroundCode(*fg_, profile));
    codes = fmt::format("{}", fmt::join(parts, ";"));
  }
  if (!border_ && padV_ == 0 && padH_ == 0) return Paint(text, codes);

  // A block: every line as wide as the widest, then padding, then the frame.
  const std::vector<std::string_view> lines = SplitLines(text);
  size_t width = 0;
  for (std::string_view l : lines) width = std::max(width, DisplayWidth(l));
  const std::string side(static_cast<size_t>(padH_), ' ');
  const size_t inner = width + 2 * side.size();
  std::vector<std::string> block;
  for (int i = 0; i < padV_; ++i) block.emplace_back(inner, ' ');
  for (std::string_view l : lines)
    block.push_back(side + Paint(l, codes) + std::string(width - DisplayWidth(l), ' ') + side);
  for (int i = 0; i < padV_; ++i) block.emplace_back(inner, ' ');

  if (border_) {
    std::string borderCodes;
    if (profile != ColorProfile::kNone && borderColor_)
      borderCodes = ForegroundCode(*borderColor_, profile);
    const std::string bar = Paint("\u2502", borderCodes);
    for (std::string& l : block) l = bar + l + bar;
    block.insert(block.begin(), Paint("\u256d" + Repeat("\u2500", inner) + "\u256e", borderCodes));
    block.push_back(Paint("\u2570" + Repeat("\u2500", inner) + "\u256f", borderCodes));
  }
  return fmt::format("{}", fmt::join(block, "\n"));
}

}  // namespace cutledger::term
