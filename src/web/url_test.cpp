#include "web/url.h"

#include <gtest/gtest.h>

namespace cutledger {
namespace {

TEST(WebRoutes, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},           {"/", "/"},          {"/a/b", "/a/b"},    {"/a/b/", "/a/b/"},
      {"a", "/a"},         {"//a///b", "/a/b"}, {"/a/./b", "/a/b"},  {"/a/../b", "/b"},
      {"/../..", "/"},     {"/a/..", "/"},      {"/a/b/..", "/a/"},  {"/a/.", "/a/"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanURLPath(in), out) << in;
}

}  // namespace
}  // namespace cutledger
