#include "report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "edl.h"
#include "files.h"
#include "long_show_test.h"
#include "problems.h"
#include "test_util.h"

namespace cutledger {
namespace {

using namespace std::chrono;
using namespace cutledger::testing;

ShowFigures fixtureShow() {
  auto log = ReadCutLogFile(FixturePath("report/cuts_2024-03-09_10-00-00.jsonl"));
  EXPECT_TRUE(log) << log.error().message;
  return ShowFiguresOfLog(log.value_or(CutLogContents{}), "cuts_2024-03-09_10-00-00.jsonl");
}

// What the page shows of the hand-counted show (its figures: see
// tests/fixtures/report/README.md), in German number formats.
TEST(Report, ShowsTheFiguresOfTheShow) {
  ZoneGuard zone("UTC");
  const std::string html = WriteReport({fixtureShow()});
  for (const char* want : {
           "<title>Sendebericht Sa 09.03.2024</title>",
           "<b>6</b><span>Schnitte</span>",
           "<b>1,89</b><span>Schnitte pro Minute</span>",
           "<b>00:00:31</b><span>\xC3\x98 zwischen Schnitten</span>",
           "<b>10:00:10</b><span>Beginn (erster Schnitt)</span>",
           "<b>10:03:20</b><span>Ende</span>",
           "<b>00:03:10</b><span>Dauer</span>",
           // Wide: 2 cuts, 110 s, 57.9 %, shots 60 s and 50 s.
           "<td>Wide</td><td>2</td><td>00:01:50</td>",
           "57,9 %</td><td>2</td><td>55,0 s</td><td>1:00 min</td><td>50,0 s</td><td>55,0 s</td>",
           "31,6 %</td><td>2</td><td>30,0 s</td>",
           "<td>Kran Süd</td><td>1</td><td>00:00:22</td>",
           "<title>Mischung 10:01:00, 2,0 s</title>",
           "<title>Wide 10:02:30, 50,0 s</title>",
           ">10:01</text>",
           "10:00:10 bis 10:01:10: 4 Schnitte, 4,0 pro Minute",
       }) {
    EXPECT_NE(html.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(html.find("Vergleich"), std::string::npos);
  EXPECT_EQ(html.find("nicht sauber beendet"), std::string::npos);
}

// Opening the page fetches nothing: no address, no file, no font, no script.
TEST(Report, RefersToNothingOutside) {
  ZoneGuard zone("Europe/Berlin");
  system_clock::time_point end;
  CutLogContents log;
  log.events = testing::LongShow(5000, &end).events;
  const std::string html = WriteReport({fixtureShow(), ShowFiguresOfLog(log, "day")});
  ASSERT_NE(html.find("Vergleich der Sendungen"), std::string::npos);
  EXPECT_NE(html.find("nicht sauber beendet"), std::string::npos);
  std::string lower = html;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* never : {"http", "//", "<script", "<link", "<img", "<iframe", "<object",
                            "@import", "href=", "@font-face"}) {
    EXPECT_EQ(lower.find(never), std::string::npos) << never;
  }
  // Addresses only as inline data, should the page ever carry one.
  for (const std::string lead : {"src=", "url("}) {
    for (size_t at = lower.find(lead); at != std::string::npos; at = lower.find(lead, at + 1)) {
      std::string rest = lower.substr(at + lead.size(), 8);
      std::erase_if(rest, [](char c) { return c == '"' || c == '\'' || c == ' '; });
      EXPECT_TRUE(rest.starts_with("data:")) << lower.substr(at, 40);
    }
  }
}

TEST(Report, CameraNamesAreEscaped) {
  ShowFigures show = fixtureShow();
  const std::string hostile = "</title><script>alert(1)</script><img src=x onerror=alert(2)>'\"&";
  show.Cameras[0].Name = hostile;
  ShowFigures other = show;
  other.Title = hostile;
  const std::string html = WriteReport({show, other});
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("</title><script"), std::string::npos);
  EXPECT_NE(html.find("&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x "
                      "onerror=alert(2)&gt;&apos;&quot;&amp;"),
            std::string::npos);
}

// Two shows side by side: per camera (by name) its share, cuts per minute
// and average shot in each, a dash where a show had no such camera.
TEST(Report, ComparesShows) {
  ZoneGuard zone("UTC");
  ShowFigures second = fixtureShow();
  second.Cameras.pop_back();  // no crane in the second show
  second.Cameras[0].Share = 42.26;
  const std::string html = WriteReport({fixtureShow(), second});
  const size_t compare = html.find("<h1>Vergleich der Sendungen</h1>");
  ASSERT_NE(compare, std::string::npos);
  const std::string part = html.substr(compare);
  for (const char* want : {
           "<td>Wide</td><td>57,9 %</td><td>42,3 %</td>",
           "<td>Kran Süd</td><td>11,6 %</td><td>-</td>",
           // 2 cuts in 190 s; 6 cuts in 190 s for the show.
           "<td>Wide</td><td>0,63</td><td>0,63</td>",
           "<td>00:03:10</td><td>6</td><td>1,89</td><td>00:00:31</td>",
           "<td>Wide</td><td>55,0 s</td><td>55,0 s</td>",
       }) {
    EXPECT_NE(part.find(want), std::string::npos) << want;
  }
}

TEST(Report, SavedBesideTheStatistics) {
  TempDir dir;
  CutSession session;
  session.events = {{system_clock::now() - seconds(5), {1}, 1, {"Cam 1"}, false}};
  auto saved = SaveStatsWithEDL(dir.path(), Stats{}, session);
  ASSERT_TRUE(saved) << saved.error().message;
  auto html = ReadFile(saved->substr(0, saved->size() - 5) + ".html");
  ASSERT_TRUE(html) << *saved;
  EXPECT_TRUE(html->starts_with("<!DOCTYPE html>"));
  EXPECT_NE(html->find("Kein Schnitt"), std::string::npos);
}

// A report that cannot be written fails the save and is a current problem;
// the statistics file is there all the same.
TEST(Report, AFailedReportIsAFailedSaveThatKeepsTheStatistics) {
  TempDir dir;
  std::filesystem::create_directories(dir / "current.html");
  CutSession session;
  session.events = {{system_clock::now(), {1}, 1, {"Cam 1"}, false}};
  auto saved = SaveCurrentStatsWithEDL(dir.path(), Stats{}, session);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("writing report: ")) << saved.error().message;
  EXPECT_TRUE(ReadFile(dir / "current.json"));
  auto problems = CurrentProblems();
  EXPECT_TRUE(
      std::ranges::any_of(problems, [](const Problem& p) { return p.What == kReportStep; }));
  std::filesystem::remove(dir / "current.html");
  ASSERT_TRUE(SaveCurrentStatsWithEDL(dir.path(), Stats{}, session));
  problems = CurrentProblems();
  EXPECT_FALSE(
      std::ranges::any_of(problems, [](const Problem& p) { return p.What == kReportStep; }));
}

// A log dated where 64-bit nanoseconds end (2262) is refused line by line
// rather than counted with times that wrapped round; a show that does reach
// that far (figures of a clock set there) draws its axes with a few ticks
// and ends: no step past the end of the arithmetic.
TEST(Report, TimesPastWhatTheArithmeticHolds) {
  ZoneGuard zone("UTC");
  TempDir dir;
  const std::string path = dir / "cuts_2262-04-11_23-46-00.jsonl";
  std::string text;
  for (const char* time : {"23:46:00", "23:46:30", "23:47:00", "23:47:30"}) {
    text += fmt::format(
        R"({{"time":"2262-04-11T{}.000Z","live":[1],"program":1,"cameras":["Wide"],"transition":"cut"}})"
        "\n",
        time);
  }
  ASSERT_TRUE(WriteFileAtomic(path, text));
  auto written = WriteReportOfLogs({path}, dir.path());
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find(path + ":1: time 2262-04-11T23:46:00.000Z is outside"),
            std::string::npos)
      << written.error().message;

  std::tm tm = CalendarTime(2262, 4, 11, 23, 0, 0);
  ShowFigures show;
  show.Title = "late";
  show.Started = true;
  show.Start = system_clock::from_time_t(timegm(&tm));
  show.Length = 45min;
  show.End = show.Start + 45min;
  show.TotalCuts = 1;
  show.Cameras.push_back({1, "Wide", 1, 45min, 100, {}, {{show.Start, show.End}}});
  show.Rhythm = CutRhythmOf({show.Start}, show.Start, show.End);
  const std::string html = WriteReport({show});
  size_t ticks = 0;
  for (size_t at = 0; (at = html.find("text-anchor=\"middle\"", at)) != std::string::npos; ++at) {
    ++ticks;
  }
  EXPECT_GE(ticks, 2u);
  EXPECT_LE(ticks, 2u * 16);
}

}  // namespace
}  // namespace cutledger
