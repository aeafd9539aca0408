#pragma once
// Key decoding: terminal input bytes to key names. A pure function so it can be
// table-tested and fuzzed; the runtime feeds it whatever the terminal sent.

#include <cstddef>
#include <string>
#include <string_view>

namespace cutledger::term {

/// One key taken from the front of the input.
struct DecodedKey {
  /// Bytes the key took; 0 when the input ends inside a sequence that more
  /// bytes could complete.
  size_t used = 0;
  /// The key's name ("a", "enter", "ctrl+c", "alt+x", "[pasted]"); empty for
  /// bytes that name no key (unknown sequences, invalid UTF-8), which are skipped.
  std::string name;
};

/// Decodes the first key of `input`. With `flush` false an unfinished sequence
/// (a lone ESC, half a UTF-8 character, an open paste) yields used 0 so the
/// caller can wait for more bytes; with `flush` true (no more bytes came in a
/// short while) every non-empty input yields a key or skipped bytes, and a lone
/// ESC becomes "esc".
DecodedKey DecodeKey(std::string_view input, bool flush);

/// True when `input` starts a bracketed paste, which may arrive in pieces and
/// deserves a longer wait than a lone ESC.
bool StartsPaste(std::string_view input);

}  // namespace cutledger::term
