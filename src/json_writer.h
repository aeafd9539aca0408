#pragma once
// The program's one JSON writer. Files and the API need an exact layout that
// general libraries do not produce: two-space or compact form, <, > and &
// escaped, U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD, and numbers in the
// shortest form that reads back to the same double.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cutledger {

/// Streaming writer: commas, colons and indentation are placed automatically.
class JsonWriter {
 public:
  /// `indent`: two spaces per level, one key or element per line.
  explicit JsonWriter(bool indent);

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  /// The text written so far (no final line feed).
  const std::string& str() const { return out_; }
  /// Room for `bytes` of text, taken at once: a long text (a whole show's
  /// timeline) then never holds its old and its doubled buffer together.
  void Reserve(size_t bytes) { out_.reserve(bytes); }
  /// The text written, handed over without a copy; the writer is spent.
  std::string Take() && { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  JsonWriter& close(char bracket);

  struct Level {
    bool isObject;
    bool empty = true;
  };
  bool indent_;
  bool afterKey_ = false;
  std::vector<Level> stack_;
  std::string out_;
};

/// A JSON string literal with the program's escapes, quotes included.
std::string JsonQuote(std::string_view text);

/// A number as the program writes it: 0, 25, 12.5, 1e-7, 1e+21.
std::string JsonNumber(double value);

}  // namespace cutledger
