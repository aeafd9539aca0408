/*
 * Decodes one key from the front of terminal input. DecodeKey looks at the first byte: ESC goes to
 * DecodeEscape, other control bytes go to ControlName, ASCII is taken as itself, and any other
 * byte goes to DecodeUtf8. DecodeEscape passes CSI input to DecodeCsi (and from there bracketed
 * pastes to DecodePaste) and SS3 input to DecodeSs3. For any other byte after ESC, it calls
 * DecodeKey on the rest and adds an alt+ prefix. When a sequence stops early, each decoder returns
 * NeedMore without flush; with flush, it uses bytes instead.
 */
#include "term/keys.h"

#include <array>
#include <utility>

namespace cutledger::term {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr char kEsc = '\x1b';

// A used count of 0 tells the caller to wait for more bytes. It is never the result for a flushed,
// non-empty input.
DecodedKey NeedMore() { return {0, ""}; }

// Names of C0 control bytes and DEL. Enter arrives as CR in raw mode; LF is
// taken as enter too, and BS as backspace, since some terminals send those.
std::string ControlName(unsigned char c) {
  switch (c) {
    case '\r':
    case '\n': return "enter";
    case '\t': return "tab";
    case 0x7f:
    case 0x08: return "backspace";
    case 0x00: return "ctrl+@";
    case 0x1c: return "ctrl+\\";
    case 0x1d: return "ctrl+]";
    case 0x1e: return "ctrl+^";
    case 0x1f: return "ctrl+_";
    // This covers 0x01 to 0x1a, for example 0x03 gives 'a' + 2 and so "ctrl+c". ESC (0x1b) never
    // reaches here, because DecodeKey handles it first.
    default: return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  }
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// One UTF-8 character, checked for overlong forms and surrogates; invalid
// bytes are skipped one at a time.
DecodedKey DecodeUtf8(std::string_view in, bool flush) {
  const auto lead = static_cast<unsigned char>(in[0]);
  size_t len = 0;
  // E0 must be followed by A0 or higher, and F0 by 90 or higher, to reject overlong forms. ED may
  // be followed by 9F at most, to reject surrogates. F4 may be followed by 8F at most, to stay
  // within the Unicode range. Leads C0, C1 and F5 and above fall through and are rejected.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte or an invalid lead byte is skipped on its own.
    return {1, ""};
  }
  for (size_t i = 1; i < len; ++i) {
    // When flushed and the character is cut off, the i bytes seen so far are skipped; for example
    // "\xc3" alone uses 1 byte with no name.
    if (i >= in.size()) return flush ? DecodedKey{i, ""} : NeedMore();
    const auto c = static_cast<unsigned char>(in[i]);
    const bool ok = i == 1 ? (c >= lo && c <= hi) : IsContinuation(c);
    // Only the bytes before the bad byte are skipped, so that byte is read again as the start of
    // the next key. For example, "\xe2\x94a" uses 2 bytes and then yields "a".
    if (!ok) return {i, ""};
  }
  return {len, std::string(in.substr(0, len))};
}

// "ctrl+", "alt+" and "shift+" from the xterm modifier parameter (1 + bits).
std::string ModifierPrefix(int param) {
  // A parameter of 1, or a missing one, means no modifier. For example, 5 gives bits 4, which is
  // ctrl+; 3 gives alt+; and 2 gives shift+.
  if (param < 2) return "";
  const int bits = param - 1;
  std::string p;
  if (bits & 4) p += "ctrl+";
  if (bits & 2) p += "alt+";
  if (bits & 1) p += "shift+";
  return p;
}

std::string_view LetterKey(char final) {
  switch (final) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return "";
  }
}

// Codes 1 and 7 both mean home, and 4 and 8 both mean end, because terminals differ. An unlisted
// code gives an empty name, so the sequence is skipped.
std::string_view TildeKey(int code) {
  static constexpr std::array<std::pair<int, std::string_view>, 20> kKeys{{
      {1, "home"},   {2, "insert"}, {3, "delete"}, {4, "end"},  {5, "pgup"},
      {6, "pgdown"}, {7, "home"},   {8, "end"},    {11, "f1"},  {12, "f2"},
      {13, "f3"},    {14, "f4"},    {15, "f5"},    {17, "f6"},  {18, "f7"},
      {19, "f8"},    {20, "f9"},    {21, "f10"},   {23, "f11"}, {24, "f12"},
  }};
  for (const auto& [c, name] : kKeys)
    if (c == code) return name;
  return "";
}

// The first two numeric parameters of a CSI sequence ("1;5" -> 1, 5); a
// missing one is 1, a malformed list gives -1.
std::pair<int, int> CsiParams(std::string_view params) {
  // For "1;5", the ';' stores 1 and the end stores 5. An empty list stays at 1, 1. A third
  // parameter makes idx 2 and gives -1. Any byte that is not a digit or ';', such as '<', also
  // gives -1, and values over 100000 stop early so the number cannot overflow.
  int values[2] = {1, 1};
  size_t idx = 0;
  int cur = -1;
  for (char c : params) {
    if (c >= '0' && c <= '9') {
      cur = (cur < 0 ? 0 : cur) * 10 + (c - '0');
      if (cur > 100000) return {-1, -1};
    } else if (c == ';') {
      if (idx < 2 && cur >= 0) values[idx] = cur;
      ++idx;
      cur = -1;
    } else {
      return {-1, -1};
    }
  }
  if (idx < 2 && cur >= 0) values[idx] = cur;
  if (idx > 1) return {-1, -1};
  return {values[0], values[1]};
}

DecodedKey DecodePaste(std::string_view in, bool flush) {
  // The search starts after the opener, so the end marker is never looked for inside the opener's
  // own bytes.
  const size_t end = in.find(kPasteEnd, kPasteStart.size());
  if (end == std::string_view::npos) {
    if (!flush) return NeedMore();
    // When flushed without an end marker, everything after the opener is taken as the pasted text.
    return {in.size(), "[" + std::string(in.substr(kPasteStart.size())) + "]"};
  }
  const std::string_view text = in.substr(kPasteStart.size(), end - kPasteStart.size());
  return {end + kPasteEnd.size(), "[" + std::string(text) + "]"};
}

// ESC [ parameters intermediates final.
DecodedKey DecodeCsi(std::string_view in, bool flush) {
  // This is checked first because ESC [ 200 ~ would otherwise be parsed as tilde key 200, which is
  // unlisted, and the paste text would then arrive as typed keys.
  if (StartsPaste(in)) return DecodePaste(in, flush);
  size_t i = 2;
  while (i < in.size() && in[i] >= 0x30 && in[i] <= 0x3f) ++i;
  // Parameter bytes are 0x30 to 0x3F, intermediate bytes are 0x20 to 0x2F, and the final byte must
  // be 0x40 to 0x7E.
  const size_t paramEnd = i;
  while (i < in.size() && in[i] >= 0x20 && in[i] <= 0x2f) ++i;
  // When flushed, an unfinished CSI becomes alt+[ and uses only 2 bytes; the bytes after it are
  // decoded as keys of their own.
  if (i >= in.size()) return flush ? DecodedKey{2, "alt+["} : NeedMore();
  const char final = in[i];
  // The skip stops before the byte that broke the sequence, so that byte starts the next key.
  if (final < 0x40 || final > 0x7e) return {i, ""};  // broken sequence: skip it
  const size_t used = i + 1;
  // The whole sequence is used and skipped, so the bytes of sequences such as mouse reports never
  // show up as typed keys.
  if (paramEnd != i) return {used, ""};  // intermediates: nothing we name
  const auto [first, mod] = CsiParams(in.substr(2, paramEnd - 2));
  if (first < 0) return {used, ""};
  // Z means shift+tab whatever its parameters are.
  if (final == 'Z') return {used, "shift+tab"};
  if (final == '~') {
    const std::string_view name = TildeKey(first);
    return {used, name.empty() ? "" : ModifierPrefix(mod) + std::string(name)};
  }
  const std::string_view name = LetterKey(final);
  if (name.empty() || first != 1) return {used, ""};
  return {used, ModifierPrefix(mod) + std::string(name)};
}

// ESC O final: cursor and F1-F4 keys in application mode.
DecodedKey DecodeSs3(std::string_view in, bool flush) {
  // ESC O with nothing after it waits without flush; with flush it becomes alt+O.
  if (in.size() < 3) return flush ? DecodedKey{2, "alt+O"} : NeedMore();
  const std::string_view name = LetterKey(in[2]);
  // For an unknown third byte, only ESC O is used, as alt+O, and that byte is decoded next.
  if (name.empty()) return {2, "alt+O"};
  return {3, std::string(name)};
}

DecodedKey DecodeEscape(std::string_view in, bool flush) {
  // A lone ESC waits without flush, because it may be the start of a sequence.
  if (in.size() == 1) return flush ? DecodedKey{1, "esc"} : NeedMore();
  if (in[1] == '[') return DecodeCsi(in, flush);
  if (in[1] == 'O') return DecodeSs3(in, flush);
  // Only the first ESC is used here, so ESC ESC [ A gives esc and then up, not alt plus the
  // sequence.
  if (in[1] == kEsc) return {1, "esc"};
  DecodedKey rest = DecodeKey(in.substr(1), flush);
  // If the rest needs more bytes, the whole input waits, so ESC followed by half a character does
  // not lose its ESC.
  if (rest.used == 0) return NeedMore();
  rest.used += 1;
  // Skipped bytes keep an empty name, so they are not turned into a name like "alt+".
  if (!rest.name.empty()) rest.name = "alt+" + rest.name;
  return rest;
}

}  // namespace

DecodedKey DecodeKey(std::string_view input, bool flush) {
  if (input.empty()) return NeedMore();
  const auto c = static_cast<unsigned char>(input[0]);
  if (c == kEsc) return DecodeEscape(input, flush);
  if (c < 0x20 || c == 0x7f) return {1, ControlName(c)};
  if (c < 0x80) return {1, std::string(1, static_cast<char>(c))};
  return DecodeUtf8(input, flush);
}

// Only the full six-byte opener counts, so a part of it such as "\x1b[20" does not.
bool StartsPaste(std::string_view input) { return input.starts_with(kPasteStart); }

}  // namespace cutledger::term
