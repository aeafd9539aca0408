/*
 * Tests of the text formatters for durations, RFC 3339 stamps and file-name stamps. Each case
 * fixes an exact output, so any change to the number of digits, the offset style or truncation
 * shows up here.
 */
#include "clock.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace cutledger {
namespace {

using namespace std::chrono_literals;
using testing::ZoneGuard;

// Durations are cut to whole seconds, not rounded: 59900ms gives 59 seconds. Hours do not wrap at
// a day, so 100h prints three hour digits.
TEST(FormatDuration, CutsNotRounds) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "00:00:00"},
      {59900ms, "00:00:59"},
      {3599999ms, "00:59:59"},
      {90min, "01:30:00"},
      {86400s, "24:00:00"},
      {100h, "100:00:00"},
      {1h + 2min + 3s + 999999999ns, "01:02:03"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(FormatRFC3339, LocalOffsetZuluAndFractions) {
  auto at = [](int64_t secs, int64_t nanos) {
    TimePoint t;
    t.wall = std::chrono::system_clock::time_point(
        std::chrono::nanoseconds(secs * 1'000'000'000 + nanos));
    t.set = true;
    return t;
  };
  {
    // The same instant is checked under three POSIX TZ rules. It shows as 14:05 at +01:00, as
    // 13:05 with Z, and as 09:35 at -03:30.
    ZoneGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(FormatRFC3339Nano(at(1709989500, 123456789)), "2024-03-09T14:05:00.123456789+01:00");
    // Trailing zeros of the fraction are dropped: 120000000 ns prints as ".12".
    EXPECT_EQ(FormatRFC3339Nano(at(1709989500, 120000000)), "2024-03-09T14:05:00.12+01:00");
    EXPECT_EQ(FormatRFC3339Nano(at(1709989500, 0)), "2024-03-09T14:05:00+01:00");
    // Whole-second format: the extra 999 ns are dropped without rounding.
    EXPECT_EQ(FormatRFC3339(at(1710005405, 999).wall), "2024-03-09T18:30:05+01:00");
  }
  {
    ZoneGuard tz("UTC0");
    EXPECT_EQ(FormatRFC3339Nano(at(1709989500, 5)), "2024-03-09T13:05:00.000000005Z");
  }
  {
    ZoneGuard tz("<-0330>3:30");
    EXPECT_EQ(FormatRFC3339Nano(at(1709989500, 0)), "2024-03-09T09:35:00-03:30");
  }
  // The zero TimePoint prints as the fixed year-one stamp in UTC.
  EXPECT_EQ(FormatRFC3339Nano(TimePoint{}), "0001-01-01T00:00:00Z");
}

TEST(FileStamp, LocalTimeWithHyphensForFileNames) {
  ZoneGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // 999 ms past the second is cut, so the stamp still shows :00.
  auto t = std::chrono::system_clock::time_point(1709989500s + 999ms);
  EXPECT_EQ(FileStamp(t), "2024-03-09_14-05-00");
  EXPECT_EQ(FileStamp(t, 'T'), "2024-03-09T14-05-00");
}

}  // namespace
}  // namespace cutledger
