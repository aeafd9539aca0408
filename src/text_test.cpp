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

}  // namespace
}  // namespace cutledger
