#pragma once
// Reading JSON that arrives from outside (a peer's messages, the
// configuration file, cut log lines): nesting is bounded before the parser
// builds anything, since a value nested a hundred thousand levels deep is
// copied, compared and destroyed recursively and ends the program with a
// stack overflow. What the program reads is never more than a few levels deep.

#include <string_view>

#include <nlohmann/json.hpp>

namespace cutledger {

/// The deepest nesting of arrays and objects taken from outside.
inline constexpr int kMaxJsonDepth = 64;

/// Whether no array or object in `text` lies deeper than `maxDepth` levels:
/// one pass over the bytes that only tells brackets in strings from the rest,
/// so it also answers for text that is no valid JSON.
bool JsonDepthWithin(std::string_view text, int maxDepth = kMaxJsonDepth);

/// `text` as JSON, or a discarded value (`is_discarded()`) when it is no JSON
/// or nested deeper than kMaxJsonDepth. Never throws.
nlohmann::json ParseBoundedJson(std::string_view text);

}  // namespace cutledger
