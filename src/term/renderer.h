#pragma once
// Draws frames of text on a terminal: keeps the last frame and rewrites only
// the lines that changed, cuts lines at the terminal's width and keeps the
// bottom of a frame taller than the terminal.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cutledger::term {

/// Cuts `line` after `width` terminal cells. Escape sequences (colours, OSC 8
/// hyperlinks) are kept whole, also after the cut so attributes and links are
/// still closed; other control characters are dropped. A wide character that
/// does not fit is left out.
std::string CutToWidth(std::string_view line, size_t width);

class Renderer {
 public:
  /// Receives the bytes of each drawn frame in one piece.
  using Sink = std::function<void(std::string_view)>;

  /// `altScreen`: the frame owns the whole screen and starts at its top left;
  /// otherwise it is drawn inline from the cursor's line.
  Renderer(Sink sink, bool altScreen);

  /// Sets the terminal size (0 means unknown: nothing is cut or dropped) and
  /// makes the next frame repaint the whole screen.
  void Resize(size_t width, size_t height);

  /// Draws `frame`, writing only the lines that differ from the last one. A
  /// final line feed does not start another line.
  void Render(std::string_view frame);

  /// The lines on screen after the last Render, as written.
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> Layout(std::string_view frame) const;

  Sink sink_;
  bool altScreen_;
  size_t width_ = 0;
  size_t height_ = 0;
  bool repaint_ = true;
  std::vector<std::string> lines_;
};

}  // namespace cutledger::term
