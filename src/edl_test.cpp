/*
 * Tests the EDL writer from the timecode labels up to the files on disk: timecode at each offered
 * rate, which rate spellings parse, how camera names become reels, the full text of the lists for
 * hand-built sessions, and the exports saved beside a statistics file. The helpers build wall
 * times on one fixed day, cut events and sessions whose start is the first event's time. The list
 * tests pin the local zone to UTC, because midnight splits and title times follow local time. Case
 * tables pair each input with the exact expected text, and every failure message names its case.
 */
#include "edl.h"

#include <ctime>
#include <filesystem>

#include <fmt/format.h>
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
  // timegm reads the fields as UTC, so the time point does not depend on the process's zone; the
  // milliseconds are added afterwards because std::tm has no field below a second.
  std::tm tm = CalendarTime(year, month, day, hour, minute, second);
  return system_clock::from_time_t(timegm(&tm)) + milliseconds(millis);
}

// Every time built here falls on 2024-03-09, the date the expected titles carry
// (cuts_2024-03-09_...).
system_clock::time_point today(int hour, int minute, int second, int millis = 0) {
  return at(2024, 3, 9, hour, minute, second, millis);
}

CutEvent event(system_clock::time_point t, int64_t program, std::vector<int64_t> live,
               std::vector<std::string> names, bool mix = false) {
  // The braces pass the values in the order CutEvent takes them: the live inputs come before the
  // program input there, while this helper's callers give the program input first.
  return {t, std::move(live), program, std::move(names), mix};
}

CutSession session(std::vector<CutEvent> events) {
  CutSession s;
  // The start's wall time is the first event's, which is where each title's cuts_<date>_<time>
  // comes from; with no events the start is left as it is, and the "no events yet" case expects
  // the title cuts_0001-01-01_00-00-00.
  if (!events.empty()) s.start = {events.front().time, steady_clock::now(), true};
  s.events = std::move(events);
  return s;
}

// Worked numbers for 29.97 drop-frame: a dropping minute holds 1800 - 2 = 1798 frames, so ten
// minutes are 1800 + 9 * 1798 = 17,982 frames and an hour 6 * 17,982 = 107,892; frame 1800 opens
// minute 1 and takes the label ;02. At 59.94 four labels go: 3600 + 9 * 3596 = 35,964. The 25 fps
// case at 24 * 90,000 + 1 shows that labels run past 24 hours here rather than wrapping.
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
    // The rate and frame count go into the message, since a failed comparison shows only the two
    // timecodes.
    EXPECT_EQ(FormatTimecode(c.frames, *rate), c.want) << c.rate << " " << c.frames;
  }
}

// Parsing takes only the exact spellings: an equal value written otherwise ("25.0", "30000/1001"),
// leading space or a decimal comma is refused.
TEST(EdlRate, OnlyTheOfferedRates) {
  for (const char* ok : {"23.976", "24", "25", "29.97", "30", "50", "59.94", "60"}) {
    EXPECT_TRUE(ParseEdlRate(ok)) << ok;
  }
  for (const char* bad : {"", "26", "25.0", "29.970", "30000/1001", " 25", "59,94", "-25"}) {
    EXPECT_FALSE(ParseEdlRate(bad)) << bad;
  }
}

// Umlauts and ß are spelled out before the cut to 8 ("ÖBB-Kran" becomes OEBB_KRAN, then OEBB_KRA);
// any run of other characters becomes one underscore, and none is left at either end ("  Cam--3 "
// gives CAM_3, "Kam (4)" gives KAM_4). A name with no usable character gives an empty reel.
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

// Alternating cuts between cameras 1 and 2, one a second from 10:00:00.
std::vector<CutEvent> cutsEverySecond(int count) {
  std::vector<CutEvent> events;
  for (int i = 0; i < count; ++i) {
    // Inputs run 1, 2, 1, ...; with 1000 events, index 998 (event 999, input 1) is on air from
    // 10:16:38 and index 999 (input 2) from 10:16:39, as the list-split case expects.
    int64_t input = 1 + i % 2;
    events.push_back(
        event(today(10, 0, 0) + seconds(i), input, {input}, {fmt::format("Cam {}", input)}));
  }
  return events;
}

// A list cut down to its header and its last two lines.
std::string excerpt(const std::string& list) {
  // The header ends at the first blank line; the "+ 2" keeps both newlines, so the excerpt's "..."
  // starts a line of its own.
  size_t header = list.find("\n\n") + 2;
  size_t last = list.size() - 1;
  // The list ends in a newline at size - 1; the first search finds the newline ending the
  // second-to-last line and the second the one before it, so the kept tail begins with that
  // newline and holds exactly the last two lines. This needs a list with at least three lines
  // after the header.
  for (int n = 0; n < 2; ++n) last = list.rfind('\n', last - 1);
  return list.substr(0, header) + "..." + list.substr(last);
}

// Each case gives the whole session, the end time and the text of every list; the frame of a wall
// time is floored, so 10:00:07.500 at 25 fps is frame 12 of its second (12.5 rounds down).
TEST(EdlWriter, Layouts) {
  // Titles, timecode and midnight splits follow local time, so the zone is pinned to make them
  // match the UTC times built above.
  ZoneGuard zone("UTC");
  struct Case {
    const char* what;
    // Drop rates change the FCM line to DROP FRAME. The 23.976 case counts real frames: one hour
    // after midnight is 3600 * 24000 / 1001 = 86,313 frames, read with 24 labels a second as 3596
    // s and 9 frames, so 00:59:56:09. At 29.97, 00:01:00.060 is 60.06 * 30000 / 1001 = exactly
    // 1800 frames, hence 00:01:00;02.
    const char* rate;
    // In the mix cases the dissolve is written as a zero-length cut of the outgoing reel followed
    // by a D line whose duration runs from where the mix began to where the program changed:
    // 10:00:10 to 10:00:11 gives 025, and 480 ms gives 012. A mix longer than 255 frames (60 s =
    // 1500) or one across midnight (4 s = 100) becomes a cut at its midpoint, with a note. A gap
    // is a note with no event, so the same input after it opens a new event.
    std::vector<CutEvent> events;
    // The end closes the shot still on air; 10:00:10.020 lies in frame 10:00:10:00. In the
    // clock-step case the change to 10:00:03 is held at 10:00:05, leaving Cam 2 no frames, and the
    // one at 10:00:04 is held as well, so Cam 1 runs from 10:00:00 to 10:00:08 in one event that
    // carries the 2.000 s note.
    system_clock::time_point end;
    // Days between are the whole calendar days a shot spans: 03-09 23:59:59 to 03-13 00:00:02
    // passes through 03-10, 03-11 and 03-12 (3 days), and the gap from 2024-03-13 to 2029-03-13
    // spans 5 * 365 + 1 leap day = 1826 days, of which 1825 are whole days between. A day's list
    // ends at 23:59:59:24, and the next list opens at 00:00:00:00 with the same shot.
    std::vector<std::string> want;  // one text per list
    // Configured cameras take part in the reels even when never on air: inputs 1, 12 and 9 all
    // named "Cam 1" share CAM_1, so they get suffixed reels, and since input 3's "Cam 1 12"
    // already gives CAM_1_12, the expected list shows IN12 for input 12. A camera named "AX" is
    // written as IN7, not as the reel AX.
    std::vector<CameraConfig> cameras = {};
    // Used for the list-split case, whose 1000 events would make the full text too long to write
    // out.
    bool excerpts = false;  // compare each list's header and last two lines only
  } cases[] = {
      {"cuts at 25 fps; the stretch on air ends at the end time",
       "25",
       {event(today(10, 0, 0), 1, {1}, {"Cam 1"}), event(today(10, 0, 5), 2, {2}, {"Cam 2"}),
        event(today(10, 0, 7, 500), 1, {1}, {"Cam 1"})},
       today(10, 0, 10, 20),
       {"TITLE: cuts_2024-03-09_10-00-00\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        10:00:00:00 10:00:05:00 10:00:00:00 10:00:05:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "002  CAM_2    V     C        10:00:05:00 10:00:07:12 10:00:05:00 10:00:07:12\n"
        "* FROM CLIP NAME: Cam 2\n"
        "003  CAM_1    V     C        10:00:07:12 10:00:10:00 10:00:07:12 10:00:10:00\n"
        "* FROM CLIP NAME: Cam 1\n"}},
      {"a gap in the log: a note and no event, and the same input after it is a new event",
       "25",
       {event(today(10, 0, 0), 1, {1}, {"Cam 1"}), CutGap(today(10, 0, 4), today(10, 0, 6), 3),
        event(today(10, 0, 6), 1, {1}, {"Cam 1"}), event(today(10, 0, 8), 2, {2}, {"Cam 2"})},
       today(10, 0, 10),
       {"TITLE: cuts_2024-03-09_10-00-00\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        10:00:00:00 10:00:04:00 10:00:00:00 10:00:04:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "* GAP 10:00:04:00 TO 10:00:06:00: NOTHING RECORDED (3 EVENTS LOST)\n"
        "002  CAM_1    V     C        10:00:06:00 10:00:08:00 10:00:06:00 10:00:08:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "003  CAM_2    V     C        10:00:08:00 10:00:10:00 10:00:08:00 10:00:10:00\n"
        "* FROM CLIP NAME: Cam 2\n"}},
      {"scenes numbered below zero: the camera each change put on air, no camera as AX",
       "25",
       {event(today(10, 0, 0), -5, {1}, {"Cam 1"}),
        event(today(10, 0, 4), -6, {1, 2}, {"Cam 1", "Cam 2"}),  // both while the scene mixes
        event(today(10, 0, 5), -6, {2}, {"Cam 2"}), event(today(10, 0, 8), -7, {}, {}),
        event(today(10, 0, 9), -5, {1}, {"Cam 1"})},
       today(10, 0, 10),
       {"TITLE: cuts_2024-03-09_10-00-00\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        10:00:00:00 10:00:04:00 10:00:00:00 10:00:04:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "002  CAM_2    V     C        10:00:04:00 10:00:08:00 10:00:04:00 10:00:08:00\n"
        "* FROM CLIP NAME: Cam 2\n"
        "003  AX       V     C        10:00:08:00 10:00:09:00 10:00:08:00 10:00:09:00\n"
        "* FROM CLIP NAME: no camera\n"
        "004  CAM_1    V     C        10:00:09:00 10:00:10:00 10:00:09:00 10:00:10:00\n"
        "* FROM CLIP NAME: Cam 1\n"}},
      {"a mix: the dissolve begins where the transition began",
       "25",
       {event(today(10, 0, 0), 1, {1}, {"Cam 1"}),
        event(today(10, 0, 10), 1, {1, 2}, {"Cam 1", "Cam 2"}, true),
        event(today(10, 0, 11), 2, {2}, {"Cam 2"}, true),
        event(today(10, 0, 15), 2, {2, 3}, {"Cam 2", "Cam 3"}),  // a box switched on
        event(today(10, 0, 16), 3, {3}, {"Cam 3"})},
       today(10, 0, 20),
       {"TITLE: cuts_2024-03-09_10-00-00\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        10:00:00:00 10:00:10:00 10:00:00:00 10:00:10:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "002  CAM_1    V     C        10:00:10:00 10:00:10:00 10:00:10:00 10:00:10:00\n"
        "002  CAM_2    V     D    025 10:00:10:00 10:00:16:00 10:00:10:00 10:00:16:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "* TO CLIP NAME: Cam 2\n"
        "003  CAM_3    V     C        10:00:16:00 10:00:20:00 10:00:16:00 10:00:20:00\n"
        "* FROM CLIP NAME: Cam 3\n"}},
      {"reels by input: umlauts, long, none usable, no camera, names that share a reel",
       "25",
       {event(today(10, 0, 0), 1, {1}, {"Bühne links"}), event(today(10, 0, 1), 5, {}, {}),
        event(today(10, 0, 2), 3, {3}, {"日本"}), event(today(10, 0, 3), 4, {4}, {"Kamera links"}),
        event(today(10, 0, 4), 6, {6}, {"Kamera linksaußen"}),
        event(today(10, 0, 5), 7, {7}, {"AX"})},
       today(10, 0, 6),
       {"TITLE: cuts_2024-03-09_10-00-00\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  BUEHNE_L V     C        10:00:00:00 10:00:01:00 10:00:00:00 10:00:01:00\n"
        "* FROM CLIP NAME: Bühne links\n"
        "002  IN5      V     C        10:00:01:00 10:00:02:00 10:00:01:00 10:00:02:00\n"
        "* FROM CLIP NAME: input 5\n"
        "003  IN3      V     C        10:00:02:00 10:00:03:00 10:00:02:00 10:00:03:00\n"
        "* FROM CLIP NAME: 日本\n"
        "004  KAMERA_4 V     C        10:00:03:00 10:00:04:00 10:00:03:00 10:00:04:00\n"
        "* FROM CLIP NAME: Kamera links\n"
        "005  KAMERA_6 V     C        10:00:04:00 10:00:05:00 10:00:04:00 10:00:05:00\n"
        "* FROM CLIP NAME: Kamera linksaußen\n"
        "006  IN7      V     C        10:00:05:00 10:00:06:00 10:00:05:00 10:00:06:00\n"
        "* FROM CLIP NAME: AX\n"}},
      {"two cameras named alike get a reel each, also with one never on air",
       "25",
       {event(today(10, 0, 0), 1, {1}, {"Cam 1"}), event(today(10, 0, 1), 12, {12}, {"Cam 1"}),
        event(today(10, 0, 2), 3, {3}, {"Cam 1 12"})},
       today(10, 0, 3),
       {"TITLE: cuts_2024-03-09_10-00-00\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1_1  V     C        10:00:00:00 10:00:01:00 10:00:00:00 10:00:01:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "002  IN12     V     C        10:00:01:00 10:00:02:00 10:00:01:00 10:00:02:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "003  CAM_1_12 V     C        10:00:02:00 10:00:03:00 10:00:02:00 10:00:03:00\n"
        "* FROM CLIP NAME: Cam 1 12\n"},
       {{1, "Cam 1"}, {12, "Cam 1"}, {3, "Cam 1 12"}, {9, "Cam 1"}}},
      {"a mix from an input without a camera names both sides",
       "25",
       {event(today(10, 0, 0), 7, {}, {}), event(today(10, 0, 1), 7, {2}, {"Cam 2"}, true),
        event(today(10, 0, 1, 480), 2, {2}, {"Cam 2"}, true)},
       today(10, 0, 2),
       {"TITLE: cuts_2024-03-09_10-00-00\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  IN7      V     C        10:00:00:00 10:00:01:00 10:00:00:00 10:00:01:00\n"
        "* FROM CLIP NAME: input 7\n"
        "002  IN7      V     C        10:00:01:00 10:00:01:00 10:00:01:00 10:00:01:00\n"
        "002  CAM_2    V     D    012 10:00:01:00 10:00:02:00 10:00:01:00 10:00:02:00\n"
        "* FROM CLIP NAME: input 7\n"
        "* TO CLIP NAME: Cam 2\n"}},
      {"a 60-s mix is longer than a dissolve may be: a cut at its midpoint",
       "25",
       {event(today(10, 0, 0), 1, {1}, {"Cam 1"}),
        event(today(10, 0, 10), 1, {1, 2}, {"Cam 1", "Cam 2"}, true),
        event(today(10, 1, 10), 2, {2}, {"Cam 2"}, true)},
       today(10, 2, 0),
       {"TITLE: cuts_2024-03-09_10-00-00\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        10:00:00:00 10:00:40:00 10:00:00:00 10:00:40:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "002  CAM_2    V     C        10:00:40:00 10:02:00:00 10:00:40:00 10:02:00:00\n"
        "* FROM CLIP NAME: Cam 2\n"
        "* MIX OF 1500 FRAMES WRITTEN AS A CUT AT ITS MIDPOINT\n"}},
      {"changes within one frame leave no event; the same camera again goes on",
       "25",
       {event(today(10, 0, 0), 1, {1}, {"Cam 1"}),
        event(today(10, 0, 5, 0), 2, {2}, {"Cam 2"}),    // on air for 10 ms
        event(today(10, 0, 5, 10), 1, {1}, {"Cam 1"}),   // back within the frame
        event(today(10, 0, 6, 0), 3, {3}, {"Cam 3"}),    // 10 ms
        event(today(10, 0, 6, 10), 2, {2}, {"Cam 2"})},  // the same frame
       today(10, 0, 7),
       {"TITLE: cuts_2024-03-09_10-00-00\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        10:00:00:00 10:00:06:00 10:00:00:00 10:00:06:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "002  CAM_2    V     C        10:00:06:00 10:00:07:00 10:00:06:00 10:00:07:00\n"
        "* FROM CLIP NAME: Cam 2\n"}},
      {"the clock steps back 2 s: times are held, never run backwards, and it is noted",
       "25",
       {event(today(10, 0, 0), 1, {1}, {"Cam 1"}), event(today(10, 0, 5), 2, {2}, {"Cam 2"}),
        event(today(10, 0, 3), 3, {3}, {"Cam 3"}),  // the step: Cam 2 is left no time
        event(today(10, 0, 4), 1, {1}, {"Cam 1"}),  // still behind: held as well
        event(today(10, 0, 8), 2, {2}, {"Cam 2"})},
       today(10, 0, 9),
       {"TITLE: cuts_2024-03-09_10-00-00\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        10:00:00:00 10:00:08:00 10:00:00:00 10:00:08:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "* CLOCK STEPPED BACK 2.000 S: TIMES HELD UNTIL IT CAUGHT UP\n"
        "002  CAM_2    V     C        10:00:08:00 10:00:09:00 10:00:08:00 10:00:09:00\n"
        "* FROM CLIP NAME: Cam 2\n"}},
      {"midnight: timecode wraps and a new list begins",
       "25",
       {event(at(2024, 3, 9, 23, 59, 58), 1, {1}, {"Cam 1"}),
        event(at(2024, 3, 10, 0, 0, 1), 2, {2}, {"Cam 2"}),
        event(at(2024, 3, 11, 0, 0, 2), 1, {1}, {"Cam 1"})},
       at(2024, 3, 11, 0, 0, 5),
       {"TITLE: cuts_2024-03-09_23-59-58 PART 1 OF 3\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        23:59:58:00 23:59:59:24 23:59:58:00 23:59:59:24\n"
        "* FROM CLIP NAME: Cam 1\n",
        "TITLE: cuts_2024-03-09_23-59-58 PART 2 OF 3\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        00:00:00:00 00:00:01:00 00:00:00:00 00:00:01:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "002  CAM_2    V     C        00:00:01:00 23:59:59:24 00:00:01:00 23:59:59:24\n"
        "* FROM CLIP NAME: Cam 2\n",
        "TITLE: cuts_2024-03-09_23-59-58 PART 3 OF 3\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_2    V     C        00:00:00:00 00:00:02:00 00:00:00:00 00:00:02:00\n"
        "* FROM CLIP NAME: Cam 2\n"
        "002  CAM_1    V     C        00:00:02:00 00:00:05:00 00:00:02:00 00:00:05:00\n"
        "* FROM CLIP NAME: Cam 1\n"}},
      {"a mix across midnight is a cut at its midpoint",
       "25",
       {event(at(2024, 3, 9, 23, 59, 0), 1, {1}, {"Cam 1"}),
        event(at(2024, 3, 9, 23, 59, 59), 1, {1, 2}, {"Cam 1", "Cam 2"}, true),
        event(at(2024, 3, 10, 0, 0, 3), 2, {2}, {"Cam 2"}, true)},
       at(2024, 3, 10, 0, 0, 5),
       {"TITLE: cuts_2024-03-09_23-59-00 PART 1 OF 2\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        23:59:00:00 23:59:59:24 23:59:00:00 23:59:59:24\n"
        "* FROM CLIP NAME: Cam 1\n",
        "TITLE: cuts_2024-03-09_23-59-00 PART 2 OF 2\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        00:00:00:00 00:00:01:00 00:00:00:00 00:00:01:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "002  CAM_2    V     C        00:00:01:00 00:00:05:00 00:00:01:00 00:00:05:00\n"
        "* FROM CLIP NAME: Cam 2\n"
        "* MIX OF 100 FRAMES WRITTEN AS A CUT AT ITS MIDPOINT\n"}},
      {"a shot across several midnights: the lists of its first and its last day",
       "25",
       {event(at(2024, 3, 9, 23, 59, 58), 1, {1}, {"Cam 1"}),
        event(at(2024, 3, 9, 23, 59, 59), 2, {2}, {"Cam 2"}),
        event(at(2024, 3, 13, 0, 0, 2), 1, {1}, {"Cam 1"}),
        CutGap(at(2024, 3, 13, 0, 0, 3), at(2029, 3, 13, 0, 0, 1), 4),
        event(at(2029, 3, 13, 0, 0, 1), 1, {1}, {"Cam 1"})},
       at(2029, 3, 13, 0, 0, 2),
       {"TITLE: cuts_2024-03-09_23-59-58 PART 1 OF 3\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        23:59:58:00 23:59:59:00 23:59:58:00 23:59:59:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "002  CAM_2    V     C        23:59:59:00 23:59:59:24 23:59:59:00 23:59:59:24\n"
        "* FROM CLIP NAME: Cam 2\n"
        "* CONTINUES THROUGH 3 DAYS INTO THE NEXT LIST\n",
        "TITLE: cuts_2024-03-09_23-59-58 PART 2 OF 3\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_2    V     C        00:00:00:00 00:00:02:00 00:00:00:00 00:00:02:00\n"
        "* FROM CLIP NAME: Cam 2\n"
        "* CONTINUED THROUGH 3 DAYS FROM THE LIST BEFORE\n"
        "002  CAM_1    V     C        00:00:02:00 00:00:03:00 00:00:02:00 00:00:03:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "* GAP 00:00:03:00 TO 23:59:59:24: NOTHING RECORDED (4 EVENTS LOST)\n"
        "* CONTINUES THROUGH 1825 DAYS INTO THE NEXT LIST\n",
        "TITLE: cuts_2024-03-09_23-59-58 PART 3 OF 3\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "* GAP 00:00:00:00 TO 00:00:01:00: NOTHING RECORDED\n"
        "* CONTINUED THROUGH 1825 DAYS FROM THE LIST BEFORE\n"
        "001  CAM_1    V     C        00:00:01:00 00:00:02:00 00:00:01:00 00:00:02:00\n"
        "* FROM CLIP NAME: Cam 1\n"}},
      {"a shot across two midnights leaves out the day between",
       "25",
       {event(at(2024, 3, 9, 23, 59, 59), 1, {1}, {"Cam 1"})},
       at(2024, 3, 11, 0, 0, 1),
       {"TITLE: cuts_2024-03-09_23-59-59 PART 1 OF 2\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        23:59:59:00 23:59:59:24 23:59:59:00 23:59:59:24\n"
        "* FROM CLIP NAME: Cam 1\n"
        "* CONTINUES THROUGH 1 DAY INTO THE NEXT LIST\n",
        "TITLE: cuts_2024-03-09_23-59-59 PART 2 OF 2\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        00:00:00:00 00:00:01:00 00:00:00:00 00:00:01:00\n"
        "* FROM CLIP NAME: Cam 1\n"
        "* CONTINUED THROUGH 1 DAY FROM THE LIST BEFORE\n"}},
      {"event 999 ends a list, event 1000 is 001 of the next",
       "25",
       cutsEverySecond(1000),
       today(10, 16, 40),
       {"TITLE: cuts_2024-03-09_10-00-00 PART 1 OF 2\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "...\n"
        "999  CAM_1    V     C        10:16:38:00 10:16:39:00 10:16:38:00 10:16:39:00\n"
        "* FROM CLIP NAME: Cam 1\n",
        "TITLE: cuts_2024-03-09_10-00-00 PART 2 OF 2\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "...\n"
        "001  CAM_2    V     C        10:16:39:00 10:16:40:00 10:16:39:00 10:16:40:00\n"
        "* FROM CLIP NAME: Cam 2\n"},
       {},
       true},
      {"29.97 drop-frame across 00:01:00;02 and 00:10:00;00",
       "29.97",
       {event(today(0, 0, 30), 1, {1}, {"Cam 1"}), event(today(0, 1, 0, 60), 2, {2}, {"Cam 2"})},
       today(0, 10, 0),
       {"TITLE: cuts_2024-03-09_00-00-30\n"
        "FCM: DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        00:00:29;29 00:01:00;02 00:00:29;29 00:01:00;02\n"
        "* FROM CLIP NAME: Cam 1\n"
        "002  CAM_2    V     C        00:01:00;02 00:10:00;00 00:01:00;02 00:10:00;00\n"
        "* FROM CLIP NAME: Cam 2\n"}},
      {"59.94 drop-frame",
       "59.94",
       {event(today(0, 1, 0, 60), 1, {1}, {"Cam 1"})},
       today(0, 10, 0),
       {"TITLE: cuts_2024-03-09_00-01-00\n"
        "FCM: DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        00:01:00;04 00:10:00;00 00:01:00;04 00:10:00;00\n"
        "* FROM CLIP NAME: Cam 1\n"}},
      {"23.976 counts real frames with 24 labels a second (behind the clock)",
       "23.976",
       {event(today(1, 0, 0), 1, {1}, {"Cam 1"})},
       today(1, 0, 10),
       {"TITLE: cuts_2024-03-09_01-00-00\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  CAM_1    V     C        00:59:56:09 01:00:06:09 00:59:56:09 01:00:06:09\n"
        "* FROM CLIP NAME: Cam 1\n"}},
      {"no events yet",
       "25",
       {},
       today(1, 0, 0),
       {"TITLE: cuts_0001-01-01_00-00-00\nFCM: NON-DROP FRAME\n\n"}},
  };
  for (const auto& c : cases) {
    auto rate = ParseEdlRate(c.rate);
    ASSERT_TRUE(rate);
    // A fresh session per case, so each title's time is its first event's.
    auto parts = WriteEDLParts(session(c.events), c.cameras, c.end, *rate);
    if (c.excerpts) {
      // Trimmed in place, so the expected texts carry only the header, "..." and the last two
      // lines.
      for (auto& part : parts) part = excerpt(part);
    }
    EXPECT_EQ(parts, c.want) << c.what;
  }
}

// The end lies before both changes; the shot still on air gets no event rather than one whose out
// comes before its in, while Cam 1 still ends where the program changed.
TEST(EdlWriter, EndBeforeTheLastChangeLeavesNoEventBackwards) {
  ZoneGuard zone("UTC");
  auto s = session(
      {event(today(10, 0, 0), 1, {1}, {"Cam 1"}), event(today(10, 0, 5), 2, {2}, {"Cam 2"})});
  EXPECT_EQ(WriteEDLParts(s, {}, today(9, 0, 0), DefaultEdlRate()),
            std::vector<std::string>{
                "TITLE: cuts_2024-03-09_10-00-00\n"
                "FCM: NON-DROP FRAME\n"
                "\n"
                "001  CAM_1    V     C        10:00:00:00 10:00:05:00 10:00:00:00 10:00:05:00\n"
                "* FROM CLIP NAME: Cam 1\n"});
}

TEST(EdlFiles, WrittenBesideTheStatisticsFile) {
  TempDir dir;
  // On air for seconds before the save: a shot shorter than a frame leaves no event.
  auto s = session({event(system_clock::now() - seconds(5), 1, {1}, {"Cam 1"})});
  // Only prefixes and event lines are checked below, since the title and times here follow the
  // present time and zone.
  auto saved = SaveStatsWithEDL(dir.path(), Stats{}, s);
  ASSERT_TRUE(saved) << saved.error().message;
  // The returned path is the statistics file's; dropping its five characters ".json" gives the
  // base shared by the exports.
  const std::string base = saved->substr(0, saved->size() - 5);
  auto text = ReadFile(base + ".edl");
  ASSERT_TRUE(text) << base;
  EXPECT_TRUE(text->starts_with("TITLE: cuts_")) << *text;
  EXPECT_NE(text->find("001  CAM_1    V     C"), std::string::npos) << *text;
  auto xml = ReadFile(base + ".xml");
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<xmeml version=\"5\">"), std::string::npos);
  auto otio = ReadFile(base + ".otio");
  ASSERT_TRUE(otio);
  EXPECT_NE(otio->find("\"OTIO_SCHEMA\": \"Timeline.1\""), std::string::npos);
}

TEST(EdlFiles, PartsAreNumberedAndOldPartsGo) {
  ZoneGuard zone("UTC");
  TempDir dir;
  const std::string stats = dir / "current.json";
  // 2000 alternating shots make lists of 999, 999 and 2 events, so three files are expected; the
  // end at 10:40:00 follows the last change at 10:33:19.
  auto saved = SaveEDLBeside(stats, session(cutsEverySecond(2000)), {}, today(10, 40, 0));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, dir / "current.edl");
  for (const char* name : {"current.edl", "current_part2.edl", "current_part3.edl"}) {
    auto text = ReadFile(dir / name);
    ASSERT_TRUE(text) << name;
    EXPECT_TRUE(text->starts_with("TITLE: cuts_2024-03-09_10-00-00 PART")) << name;
  }
  // Three parts exist, so a fourth file would be left over from something else.
  EXPECT_FALSE(std::filesystem::exists(dir / "current_part4.edl"));

  // A new session with a single list leaves no parts of the old one behind.
  ASSERT_TRUE(SaveEDLBeside(stats, session(cutsEverySecond(3)), {}, today(10, 0, 5)));
  EXPECT_TRUE(ReadFile(dir / "current.edl")->starts_with("TITLE: cuts_2024-03-09_10-00-00\n"));
  EXPECT_FALSE(std::filesystem::exists(dir / "current_part2.edl"));
  EXPECT_FALSE(std::filesystem::exists(dir / "current_part3.edl"));
}

TEST(EdlFiles, AFailedExportIsAFailedSave) {
  struct Case {
    const char* blocked;  // a folder where this file would go
    const char* error;
  } cases[] = {
      {"current.edl", "writing edl: "},
      {"current.xml", "writing timeline: "},
      {"current.otio", "writing timeline: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto s = session({event(system_clock::now(), 1, {1}, {"Cam 1"})});
    // A directory at the file's path makes writing that export fail; each case uses a fresh
    // folder, so only one export is blocked.
    std::filesystem::create_directories(dir / c.blocked);
    auto saved = SaveCurrentStatsWithEDL(dir.path(), Stats{}, s);
    ASSERT_FALSE(saved) << c.blocked;
    // The prefix tells which export failed: the XML and the OTIO files share "writing timeline: ",
    // the EDL has its own.
    EXPECT_TRUE(saved.error().message.starts_with(c.error)) << saved.error().message;
  }
}

}  // namespace
}  // namespace cutledger
