#pragma once
// The vMix TCP API as the tally source reads it: UTF-8 lines ending CRLF. The
// server greets with "VERSION OK <version>"; "SUBSCRIBE TALLY" is answered
// "SUBSCRIBE OK TALLY" and then "TALLY OK <digits>" comes at once and on every
// change, one digit per input from input 1 (0 off, 1 program, 2 preview);
// "SUBSCRIBE ACTS" brings activator lines such as "ACTS OK Input 3 1" when
// input 3 becomes the active program input ("... 0" for the one that left).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sources/source.h"

namespace cutledger {

/// The longest line read; a longer one is skipped whole (a TALLY line has one
/// byte per input, and vMix has at most a few thousand).
inline constexpr size_t kVmixMaxLine = 65536;

/// Cuts a byte stream into lines. A line ends with CRLF; a bare LF is taken
/// as well, and the CR before it is no part of the line.
class VmixLineReader {
 public:
  /// Takes the next bytes and appends every line they complete. A line longer
  /// than kVmixMaxLine is dropped up to its end; the count of such lines is
  /// in Skipped.
  void Feed(std::span<const char> bytes, std::vector<std::string>& lines);
  /// Lines dropped for their length so far.
  size_t Skipped() const { return skipped_; }

 private:
  std::string pending_;
  bool skipping_ = false;
  size_t skipped_ = 0;
};

/// The tally picture that vMix reports, built line by line.
class VmixTally {
 public:
  /// Reads one line; true when it was a tally or activator line that was
  /// taken, false for any other line (greetings, answers, lines that are not
  /// understood), which change nothing.
  bool Apply(std::string_view line);
  /// Whether a TALLY line has been taken since the last Reset.
  bool HasTally() const { return hasTally_; }
  /// The program input: the active input while its tally is on program, else
  /// the lowest input on program; the inputs on program are the live set.
  TallyPicture Picture() const;
  /// Forgets the digits (a new connection reports them again); the active
  /// input stays until the next activator line.
  void Reset() { hasTally_ = false; }

 private:
  std::string digits_;
  std::optional<int64_t> active_;
  bool hasTally_ = false;
};

}  // namespace cutledger
