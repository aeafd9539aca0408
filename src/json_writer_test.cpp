#include "json_writer.h"

#include <gtest/gtest.h>

namespace cutledger {
namespace {

TEST(JsonNumber, ShortestRoundTripWithExponentOnlyAtTheExtremes) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0, "0"},
      {25, "25"},
      {12.5, "12.5"},
      {754.2, "754.2"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {41.935483870967744, "41.935483870967744"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonNumber(c.value), c.want) << c.value;
}

TEST(JsonQuote, EscapesForHtmlControlAndInvalidUtf8) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"Cam <1> & 2", R"("Cam \u003c1\u003e \u0026 2")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"Kamera \xc3\xa4\xe2\x82\xac", "\"Kamera \xc3\xa4\xe2\x82\xac\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a UTF-16 surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
}

TEST(JsonWriter, IndentedLayout) {
  JsonWriter w(true);
  w.BeginObject();
  w.Key("list").BeginArray();
  w.BeginObject().Key("id").Int(1).Key("ok").Bool(true).EndObject();
  w.EndArray();
  w.Key("empty").BeginArray().EndArray();
  w.Key("none").Null();
  w.Key("obj").BeginObject().EndObject();
  w.EndObject();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"ok\": true\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"none\": null,\n"
            "  \"obj\": {}\n"
            "}");
}

TEST(JsonWriter, CompactLayout) {
  JsonWriter w(false);
  w.BeginObject().Key("a").BeginArray().Int(1).Double(2.5).String("x").EndArray();
  w.Key("b").Int(-9223372036854775807LL - 1).EndObject();
  EXPECT_EQ(w.str(), R"({"a":[1,2.5,"x"],"b":-9223372036854775808})");
}

}  // namespace
}  // namespace cutledger
