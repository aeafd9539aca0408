#include "edl.h"

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "files.h"
#include "test_util.h"

namespace cutledger {
namespace {

using namespace std::chrono;
using testing::TempDir;
using testing::ZoneGuard;

// A UTC wall time (the tests run in UTC, so it is also the local time).
system_clock::time_point at(int year, int month, int day, int hour, int minute, int second,
                            int millis = 0) {
  std::tm tm = CalendarTime(year, month, day, hour, minute, second);
  return system_clock::from_time_t(timegm(&tm)) + milliseconds(millis);
}

system_clock::time_point today(int hour, int minute, int second, int millis = 0) {
  return at(2024, 3, 9, hour, minute, second, millis);
}

CutEvent event(system_clock::time_point t, int64_t program, std::vector<int64_t> live,
               std::vector<std::string> names, bool mix = false) {
  return {t, std::move(live), program, std::move(names), mix};
}

CutSession session(std::vector<CutEvent> events) {
  CutSession s;
  if (!events.empty()) s.start = {events.front().time, steady_clock::now(), true};
  s.events = std::move(events);
  return s;
}

TEST(EdlTimecode, FrameRatesAndDropFrameBoundaries) {
  struct Case {
    const char* rate;
    int64_t frames;
    const char* want;
  } cases[] = {
      {"25", 0, "00:00:00:00"},
      {"25", 90'000, "01:00:00:00"},
      {"25", 24 * 90'000 + 1, "24:00:00:01"},
      {"24", 24 * 61 + 23, "00:01:01:23"},
      {"23.976", 86'399, "00:59:59:23"},
      {"50", 50 * 3600 + 49, "01:00:00:49"},
      {"60", 60 * 60, "00:01:00:00"},
      {"30", 30 * 60, "00:01:00:00"},
      // 29.97 drop-frame: labels ;00 and ;01 are skipped in every minute but each tenth.
      {"29.97", 1799, "00:00:59;29"},
      {"29.97", 1800, "00:01:00;02"},
      {"29.97", 3597, "00:01:59;29"},
      {"29.97", 3598, "00:02:00;02"},
      {"29.97", 17'981, "00:09:59;29"},
      {"29.97", 17'982, "00:10:00;00"},
      {"29.97", 17'982 + 1800, "00:11:00;02"},
      {"29.97", 107'892, "01:00:00;00"},
      // 59.94 drop-frame: four labels skipped.
      {"59.94", 3599, "00:00:59;59"},
      {"59.94", 3600, "00:01:00;04"},
      {"59.94", 35'963, "00:09:59;59"},
      {"59.94", 35'964, "00:10:00;00"},
  };
  for (const auto& c : cases) {
    auto rate = ParseEdlRate(c.rate);
    ASSERT_TRUE(rate) << c.rate;
    EXPECT_EQ(FormatTimecode(c.frames, *rate), c.want) << c.rate << " " << c.frames;
  }
}

TEST(EdlRate, OnlyTheOfferedRates) {
  for (const char* ok : {"23.976", "24", "25", "29.97", "30", "50", "59.94", "60"}) {
    EXPECT_TRUE(ParseEdlRate(ok)) << ok;
  }
  for (const char* bad : {"", "26", "25.0", "29.970", "30000/1001", " 25", "59,94", "-25"}) {
    EXPECT_FALSE(ParseEdlRate(bad)) << bad;
  }
}

TEST(EdlReel, ReducedToEightOfAToZDigitsAndUnderscore) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"Cam 1", "CAM_1"},
      {"CAM1", "CAM1"},
      {"Bühne 2", "BUEHNE_2"},
      {"Straße", "STRASSE"},
      {"ÖBB-Kran", "OEBB_KRA"},
      {"Kamera links hinten", "KAMERA_L"},
      {"  Cam--3 ", "CAM_3"},
      {"Kam (4)", "KAM_4"},
      {"日本", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReelName(c.name), c.want) << c.name;
}

TEST(EdlWriter, Layouts) {
  ZoneGuard zone("UTC");
  struct Case {
    const char* what;
    const char* rate;
    std::vector<CutEvent> events;
    system_clock::time_point end;
    std::string want;
  } cases[] = {
      {"cuts at 25 fps; the stretch on air ends at the end time",
       "25",
       {event(today(10, 0, 0), 1, {1}, {"Cam 1"}), event(today(10, 0, 5), 2, {2}, {"Cam 2"}),
        event(today(10, 0, 7, 500), 1, {1}, {"Cam 1"})},
       today(10, 0, 10, 20),
       "TITLE: cuts_2024-03-09_10-00-00\n"
       "FCM: NON-DROP FRAME\n"
       "\n"
       "001  CAM_1    V     C        10:00:00:00 10:00:05:00 10:00:00:00 10:00:05:00\n"
       "002  CAM_2    V     C        10:00:05:00 10:00:07:12 10:00:05:00 10:00:07:12\n"
       "003  CAM_1    V     C        10:00:07:12 10:00:10:00 10:00:07:12 10:00:10:00\n"},
      {"a mix: the dissolve begins where the transition began",
       "25",
       {event(today(10, 0, 0), 1, {1}, {"Cam 1"}),
        event(today(10, 0, 10), 1, {1, 2}, {"Cam 1", "Cam 2"}, true),
        event(today(10, 0, 11), 2, {2}, {"Cam 2"}, true),
        event(today(10, 0, 15), 2, {2, 3}, {"Cam 2", "Cam 3"}),  // a box switched on
        event(today(10, 0, 16), 3, {3}, {"Cam 3"})},
       today(10, 0, 20),
       "TITLE: cuts_2024-03-09_10-00-00\n"
       "FCM: NON-DROP FRAME\n"
       "\n"
       "001  CAM_1    V     C        10:00:00:00 10:00:10:00 10:00:00:00 10:00:10:00\n"
       "002  CAM_1    V     C        10:00:10:00 10:00:10:00 10:00:10:00 10:00:10:00\n"
       "002  CAM_2    V     D    025 10:00:10:00 10:00:16:00 10:00:10:00 10:00:16:00\n"
       "003  CAM_3    V     C        10:00:16:00 10:00:20:00 10:00:16:00 10:00:20:00\n"},
      {"names: umlauts, long, none usable, no camera, the same reel twice",
       "25",
       {event(today(10, 0, 0), 1, {1}, {"Bühne links"}), event(today(10, 0, 1), 5, {}, {}),
        event(today(10, 0, 2), 3, {3}, {"日本"}), event(today(10, 0, 3), 4, {4}, {"Kamera links"}),
        event(today(10, 0, 4), 6, {6}, {"Kamera linksaußen"})},
       today(10, 0, 5),
       "TITLE: cuts_2024-03-09_10-00-00\n"
       "FCM: NON-DROP FRAME\n"
       "\n"
       "001  BUEHNE_L V     C        10:00:00:00 10:00:01:00 10:00:00:00 10:00:01:00\n"
       "002  AX       V     C        10:00:01:00 10:00:02:00 10:00:01:00 10:00:02:00\n"
       "* FROM CLIP NAME: input 5\n"
       "003  AX       V     C        10:00:02:00 10:00:03:00 10:00:02:00 10:00:03:00\n"
       "* FROM CLIP NAME: 日本\n"
       "004  AX       V     C        10:00:03:00 10:00:04:00 10:00:03:00 10:00:04:00\n"
       "* FROM CLIP NAME: Kamera links\n"
       "005  AX       V     C        10:00:04:00 10:00:05:00 10:00:04:00 10:00:05:00\n"
       "* FROM CLIP NAME: Kamera linksaußen\n"},
      {"a mix from an input without a camera names both sides",
       "25",
       {event(today(10, 0, 0), 7, {}, {}), event(today(10, 0, 1), 7, {2}, {"Cam 2"}, true),
        event(today(10, 0, 1, 480), 2, {2}, {"Cam 2"}, true)},
       today(10, 0, 2),
       "TITLE: cuts_2024-03-09_10-00-00\n"
       "FCM: NON-DROP FRAME\n"
       "\n"
       "001  AX       V     C        10:00:00:00 10:00:01:00 10:00:00:00 10:00:01:00\n"
       "* FROM CLIP NAME: input 7\n"
       "002  AX       V     C        10:00:01:00 10:00:01:00 10:00:01:00 10:00:01:00\n"
       "002  CAM_2    V     D    012 10:00:01:00 10:00:02:00 10:00:01:00 10:00:02:00\n"
       "* FROM CLIP NAME: input 7\n"},
      {"midnight: the hours go on past 24",
       "25",
       {event(at(2024, 3, 9, 23, 59, 58), 1, {1}, {"Cam 1"}),
        event(at(2024, 3, 10, 0, 0, 1), 2, {2}, {"Cam 2"})},
       at(2024, 3, 10, 0, 0, 5),
       "TITLE: cuts_2024-03-09_23-59-58\n"
       "FCM: NON-DROP FRAME\n"
       "\n"
       "001  CAM_1    V     C        23:59:58:00 24:00:01:00 23:59:58:00 24:00:01:00\n"
       "002  CAM_2    V     C        24:00:01:00 24:00:05:00 24:00:01:00 24:00:05:00\n"},
      {"29.97 drop-frame across 00:01:00;02 and 00:10:00;00",
       "29.97",
       {event(today(0, 0, 30), 1, {1}, {"Cam 1"}), event(today(0, 1, 0, 60), 2, {2}, {"Cam 2"})},
       today(0, 10, 0),
       "TITLE: cuts_2024-03-09_00-00-30\n"
       "FCM: DROP FRAME\n"
       "\n"
       "001  CAM_1    V     C        00:00:29;29 00:01:00;02 00:00:29;29 00:01:00;02\n"
       "002  CAM_2    V     C        00:01:00;02 00:10:00;00 00:01:00;02 00:10:00;00\n"},
      {"59.94 drop-frame",
       "59.94",
       {event(today(0, 1, 0, 60), 1, {1}, {"Cam 1"})},
       today(0, 10, 0),
       "TITLE: cuts_2024-03-09_00-01-00\n"
       "FCM: DROP FRAME\n"
       "\n"
       "001  CAM_1    V     C        00:01:00;04 00:10:00;00 00:01:00;04 00:10:00;00\n"},
      {"23.976 counts real frames with 24 labels a second (behind the clock)",
       "23.976",
       {event(today(1, 0, 0), 1, {1}, {"Cam 1"})},
       today(1, 0, 10),
       "TITLE: cuts_2024-03-09_01-00-00\n"
       "FCM: NON-DROP FRAME\n"
       "\n"
       "001  CAM_1    V     C        00:59:56:09 01:00:06:09 00:59:56:09 01:00:06:09\n"},
      {"no events yet",
       "25",
       {},
       today(1, 0, 0),
       "TITLE: cuts_0001-01-01_00-00-00\nFCM: NON-DROP FRAME\n\n"},
  };
  for (const auto& c : cases) {
    auto rate = ParseEdlRate(c.rate);
    ASSERT_TRUE(rate);
    EXPECT_EQ(WriteEDL(session(c.events), c.end, *rate), c.want) << c.what;
  }
}

TEST(EdlWriter, EndBeforeTheLastChangeEndsThere) {
  ZoneGuard zone("UTC");
  auto s = session({event(today(10, 0, 0), 1, {1}, {"Cam 1"})});
  EXPECT_NE(WriteEDL(s, today(9, 0, 0), DefaultEdlRate())
                .find("10:00:00:00 10:00:00:00 10:00:00:00 10:00:00:00"),
            std::string::npos);
}

TEST(EdlFiles, WrittenBesideTheStatisticsFile) {
  TempDir dir;
  auto s = session({event(system_clock::now(), 1, {1}, {"Cam 1"})});
  auto saved = SaveStatsWithEDL(dir.path(), Stats{}, s);
  ASSERT_TRUE(saved) << saved.error().message;
  std::string edl = saved->substr(0, saved->size() - 5) + ".edl";
  auto text = ReadFile(edl);
  ASSERT_TRUE(text) << edl;
  EXPECT_TRUE(text->starts_with("TITLE: cuts_")) << *text;
  EXPECT_NE(text->find("001  CAM_1    V     C"), std::string::npos) << *text;

  auto current = SaveCurrentStatsWithEDL(dir.path(), Stats{}, s);
  ASSERT_TRUE(current);
  EXPECT_TRUE(std::filesystem::exists(dir / "current.edl"));
}

TEST(EdlFiles, FailedEdlIsAFailedSave) {
  TempDir dir;
  // A folder where the EDL would go: the statistics file is written, the EDL cannot be.
  auto s = session({event(system_clock::now(), 1, {1}, {"Cam 1"})});
  std::filesystem::create_directories(dir / "current.edl");
  auto saved = SaveCurrentStatsWithEDL(dir.path(), Stats{}, s);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("writing edl: ")) << saved.error().message;
}

}  // namespace
}  // namespace cutledger
