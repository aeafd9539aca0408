#include "term/renderer.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "text.h"

namespace cutledger::term {
namespace {

constexpr char kEsc = '\x1b';

// Length of the escape sequence at the front of `s` (which starts with ESC):
// CSI up to its final byte, OSC and other strings up to BEL or ESC \, else
// ESC and one byte. An unterminated sequence runs to the end of the text.
size_t EscapeLength(std::string_view s) {
  if (s.size() < 2) return s.size();
  const char kind = s[1];
  if (kind == '[') {
    for (size_t i = 2; i < s.size(); ++i)
      if (s[i] >= 0x40 && s[i] <= 0x7e) return i + 1;
    return s.size();
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a' && kind == ']') return i + 1;
      if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  return 2;
}

// Bytes of the UTF-8 character at the front of `s` (1 for an invalid byte).
size_t CharLength(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (len > s.size()) return 1;
  for (size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  return len;
}

}  // namespace

std::string CutToWidth(std::string_view line, size_t width) {
  std::string out;
  out.reserve(line.size());
  size_t used = 0;
  bool cut = false;
  while (!line.empty()) {
    const auto c = static_cast<unsigned char>(line[0]);
    size_t n = 0;
    if (c == kEsc) {
      n = EscapeLength(line);
      out.append(line.substr(0, n));
    } else if (c < 0x20 || c == 0x7f) {
      n = 1;
    } else {
      n = CharLength(line);
      const std::string_view ch = line.substr(0, n);
      const size_t w = DisplayWidth(ch);
      if (!cut && used + w <= width) {
        out.append(ch);
        used += w;
      } else {
        cut = true;
      }
    }
    line.remove_prefix(n);
  }
  return out;
}

Renderer::Renderer(Sink sink, bool altScreen) : sink_(std::move(sink)), altScreen_(altScreen) {}

void Renderer::Resize(size_t width, size_t height) {
  width_ = width;
  height_ = height;
  repaint_ = true;
}

std::vector<std::string> Renderer::Layout(std::string_view frame) const {
  if (frame.ends_with('\n')) frame.remove_suffix(1);
  std::vector<std::string> lines;
  if (frame.empty()) return lines;
  const size_t width = width_ == 0 ? std::numeric_limits<size_t>::max() : width_;
  size_t start = 0;
  while (true) {
    const size_t end = frame.find('\n', start);
    lines.push_back(CutToWidth(frame.substr(start, end - start), width));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (height_ > 0 && lines.size() > height_)
    lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(lines.size() - height_));
  return lines;
}

void Renderer::Render(std::string_view frame) {
  std::vector<std::string> next = Layout(frame);
  if (!repaint_ && next == lines_) return;

  // The cursor rests on the frame's last line; go back to its first.
  std::string out;
  if (altScreen_) {
    out += "\x1b[H";
  } else {
    out += '\r';
    if (lines_.size() > 1) out += fmt::format("\x1b[{}A", lines_.size() - 1);
  }
  std::vector<std::string> old;
  if (repaint_) {
    out += altScreen_ ? "\x1b[2J" : "\x1b[J";
  } else {
    old = std::move(lines_);
  }

  for (size_t i = 0; i < next.size(); ++i) {
    if (i > 0) out += "\r\n";
    if (i < old.size() && old[i] == next[i]) continue;
    out += next[i];
    // Erasing after a line that fills the row would also erase its last
    // cell, because the cursor then still sits on it.
    if (width_ == 0 || DisplayWidth(next[i]) < width_) out += "\x1b[K";
  }
  if (old.size() > next.size()) {
    if (next.empty()) {
      out += "\x1b[J";
    } else {
      out += "\r\n\x1b[J\x1b[A";
    }
  }
  lines_ = std::move(next);
  repaint_ = false;
  sink_(out);
}

}  // namespace cutledger::term
