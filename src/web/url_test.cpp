/*
 * Checks CleanURLPath against a table of inputs and expected results: root, relative paths,
 * repeated slashes, dot segments, climbing above the root and kept final slashes; each failure
 * reports its input.
 */
#include "web/url.h"

#include <gtest/gtest.h>

namespace cutledger {
namespace {

TEST(WebRoutes, CleanPath) {
  // clang-format off
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},           {"/", "/"},          {"/a/b", "/a/b"},    {"/a/b/", "/a/b/"},
      {"a", "/a"},         {"//a///b", "/a/b"}, {"/a/./b", "/a/b"},  {"/a/../b", "/b"},
      {"/../..", "/"},     {"/a/..", "/"},      {"/a/b/..", "/a/"},  {"/a/.", "/a/"},
      {"/a/b/../../..", "/"},
  };
  // clang-format on
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanURLPath(in), out) << in;
}

}  // namespace
}  // namespace cutledger
