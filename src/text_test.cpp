#include "text.h"

#include <gtest/gtest.h>

namespace cutledger {
namespace {

TEST(EscapeControls, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text 123", "plain text 123"},
      {"Kamera Süd – 1", "Kamera Süd – 1"},
      {"a\nb", "a\\x0ab"},
      {"\x1b[2Jgone", "\\x1b[2Jgone"},
      {"tab\there", "tab\\x09here"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b" "31m", "csi \\x9b31m"},   // C1 CSI as UTF-8
      {"nbsp \xc2\xa0.", "nbsp \xc2\xa0."},      // U+00A0 is printable
      {"cut \xc2", "cut \xc2"},                   // truncated sequence left alone
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

TEST(TrimSpace, Table) {
  struct Case {
    std::string_view in, chars, want;
  } cases[] = {
      {"  Cam 1 \t\r\n", kSpaceChars, "Cam 1"},
      {"\v\f8080\f", kSpaceChars, "8080"},
      {" \t\n ", kSpaceChars, ""},
      {"", kSpaceChars, ""},
      {"a  b", kSpaceChars, "a  b"},       // inner space stays
      {" bytes=0-1\t", " \t", "bytes=0-1"},
      {"\r\nbytes=0-1\r", " \t", "\r\nbytes=0-1\r"},  // header white space is space and tab only
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in, c.chars), c.want) << c.in;
}

}  // namespace
}  // namespace cutledger
