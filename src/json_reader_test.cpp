#include "json_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace cutledger {
namespace {

std::string nested(int levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonReader, DepthIsCountedOutsideStringsOnly) {
  struct testCase {
    std::string text;
    int maxDepth;
    bool within;
  };
  const testCase cases[] = {
      {"{}", 1, true},
      {"{\"a\":[1]}", 1, false},
      {"{\"a\":[1]}", 2, true},
      {nested(64), 64, true},
      {nested(65), 64, false},
      {"{\"a\":\"[[[[[[\"}", 1, true},            // brackets in a string
      {"{\"a\":\"\\\"[[[\",\"b\":[]}", 2, true},  // an escaped quote stays in the string
      {"{\"a\":\"\\\\\",\"b\":[[]]}", 2, false},  // an escaped backslash ends before the quote
      {"]]]]][[", 2, true},                       // no valid JSON, still answered
      {"[[[", 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonDepthWithin(c.text, c.maxDepth), c.within) << c.text << " within " << c.maxDepth;
  }
}

TEST(JsonReader, DeepTextIsRefusedWithoutBuildingIt) {
  // Deep enough to overflow the stack if it were built and copied.
  EXPECT_TRUE(ParseBoundedJson("{\"d\":" + nested(200'000, '[', ']') + "}").is_discarded());
  EXPECT_TRUE(ParseBoundedJson(nested(100'000, '{', '}')).is_discarded());
  EXPECT_TRUE(ParseBoundedJson("{\"a\":").is_discarded());
  auto ok = ParseBoundedJson("{\"a\":[1,{\"b\":2}]}");
  ASSERT_FALSE(ok.is_discarded());
  EXPECT_EQ(ok["a"][1]["b"], 2);
}

}  // namespace
}  // namespace cutledger
