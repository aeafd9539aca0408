#pragma once
// Text styles as values: setters return a changed copy and chain, Render wraps
// a text in the terminal's attribute sequences for the detected colour profile.

#include <optional>
#include <string>
#include <string_view>

namespace cutledger::term {

enum class ColorProfile { kNone, kAnsi16, kAnsi256 };

/// The profile for standard output, detected once: none when it is not a
/// terminal, TERM is "dumb" or NO_COLOR is set.
ColorProfile DetectedProfile();
/// The detection rule: no colour without a terminal, with NO_COLOR set or for
/// TERM empty or "dumb"; 256 colours for TERM "*256color*" or a true-colour
/// COLORTERM; else the 16 basic colours.
ColorProfile ProfileFor(bool tty, std::string_view term, bool noColor, std::string_view colorTerm);
/// Overrides the detected profile (tests).
void SetProfile(ColorProfile profile);

class Style {
 public:
  Style Bold(bool on = true) const;
  Style Underline(bool on = true) const;
  /// Foreground colour by ANSI palette index (0-255).
  Style Foreground(int paletteIndex) const;
  /// Rounded border on all four sides (╭ ╮ ╰ ╯ ─ │) in the given palette colour.
  Style RoundedBorder(int paletteIndex) const;
  /// Blank lines above and below, spaces left and right.
  Style Padding(int vertical, int horizontal) const;

  /// The text with the style applied; a style without attributes returns it
  /// unchanged. Multi-line text with a border or padding becomes a block whose
  /// lines are padded to the display width of the widest.
  std::string Render(std::string_view text) const;

 private:
  bool bold_ = false;
  bool underline_ = false;
  std::optional<int> fg_;
  std::optional<int> borderColor_;
  bool border_ = false;
  int padV_ = 0;
  int padH_ = 0;
};

}  // namespace cutledger::term
