#include "cutlog.h"

#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files.h"
#include "problems.h"
#include "test_util.h"

namespace cutledger {
namespace {

using namespace std::chrono;
using testing::FileSizeLimit;
using testing::TempDir;
using testing::ZoneGuard;

system_clock::time_point when(int64_t millis) {
  return system_clock::from_time_t(1710000000) + milliseconds(millis);  // 2024-03-09T16:00:00Z
}

CutEvent event(int64_t millis, int64_t program, std::vector<int64_t> live,
               std::vector<std::string> names, bool mix = false) {
  return {when(millis), std::move(live), program, std::move(names), mix};
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CutEventJson, LinesAsWrittenAndReadBack) {
  ZoneGuard zone("Europe/Berlin");
  struct Case {
    CutEvent event;
    const char* line;
  } cases[] = {
      {event(0, 1, {1}, {"Cam 1"}),
       R"({"time":"2024-03-09T17:00:00.000+01:00","live":[1],"program":1,"cameras":["Cam 1"],"transition":"cut"})"},
      {event(1234, 6000, {1, 2}, {"Bühne <links>", "Kran & \"Dolly\""}, true),
       R"({"time":"2024-03-09T17:00:01.234+01:00","live":[1,2],"program":6000,"cameras":["Bühne \u003clinks\u003e","Kran \u0026 \"Dolly\""],"transition":"mix"})"},
      {event(999, 1000, {}, {}),
       R"({"time":"2024-03-09T17:00:00.999+01:00","live":[],"program":1000,"cameras":[],"transition":"cut"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeCutEvent(c.event), c.line);
    auto back = ParseCutEvent(c.line);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.event) << c.line;
  }
  // Another zone's offset, or Z, names the same moment.
  auto utc = ParseCutEvent(
      R"({"time":"2024-03-09T16:00:00.5Z","live":[],"program":1,"cameras":[],"transition":"cut"})");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->time, when(500));
}

TEST(CutEventJson, BadLinesAreErrors) {
  for (
      const char* line : {
          "",
          "{",
          R"({"time":"2024-03-09T16:00:00Z","live":[],"program":1,"cameras":[]})",
          R"({"time":"yesterday","live":[],"program":1,"cameras":[],"transition":"cut"})",
          R"({"time":"2024-03-09T16:00:00Z","live":[],"program":1,"cameras":[],"transition":"wipe"})",
          R"({"time":"2024-03-09T16:00:00+1","live":[],"program":1,"cameras":[],"transition":"cut"})",
      }) {
    EXPECT_FALSE(ParseCutEvent(line)) << line;
  }
}

TEST(CutLogFile, AppendedAsRecordedAndReadBack) {
  ZoneGuard zone("UTC");
  TempDir dir;
  CutLog log(dir.path());
  std::vector<CutEvent> events = {event(0, 1, {1}, {"Cam 1"}), event(2500, 2, {2}, {"Cam 2"}),
                                  event(4000, 2, {1, 2}, {"Cam 1", "Cam 2"}, true)};
  for (size_t i = 0; i < events.size(); ++i) {
    log.Record(events[i]);
    ASSERT_TRUE(log.WritePending());
    // Each line is in the file as soon as it is written.
    auto read = ReadCutLog(dir / "cuts_2024-03-09_16-00-00.jsonl");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->size(), i + 1);
  }
  EXPECT_EQ(*ReadCutLog(log.Path()), events);
  auto snap = log.Snapshot();
  EXPECT_EQ(snap.events, events);
  EXPECT_EQ(snap.start.wall, when(0));

  // A reset starts a new session and a new file.
  log.Reset();
  EXPECT_TRUE(log.Snapshot().events.empty());
  EXPECT_TRUE(log.Snapshot().start.IsZero());
  log.Record(event(4900, 3, {3}, {"Cam 3"}));
  ASSERT_TRUE(log.WritePending());
  log.Reset();
  log.Record(event(9000, 1, {1}, {"Cam 1"}));
  ASSERT_TRUE(log.WritePending());
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"cuts_2024-03-09_16-00-00.jsonl",
                                                           "cuts_2024-03-09_16-00-04.jsonl",
                                                           "cuts_2024-03-09_16-00-09.jsonl"}));
  EXPECT_EQ(ReadCutLog(dir / "cuts_2024-03-09_16-00-00.jsonl")->size(), 3u);
  EXPECT_EQ(ReadCutLog(dir / "cuts_2024-03-09_16-00-09.jsonl")->size(), 1u);

  // A session begun within the same second as an existing file gets a numbered name.
  CutLog again(dir.path());
  again.Record(event(0, 1, {1}, {"Cam 1"}));
  ASSERT_TRUE(again.WritePending());
  EXPECT_EQ(again.Path(), dir / "cuts_2024-03-09_16-00-00_2.jsonl");
}

TEST(CutLogFile, TornLastLineIsSkippedOtherBadLinesAreNot) {
  TempDir dir;
  std::string good = EncodeCutEvent(event(0, 1, {1}, {"Cam 1"}));
  std::string second = EncodeCutEvent(event(1000, 2, {2}, {"Cam 2"}));
  struct Case {
    std::string text;
    size_t events;  // SIZE_MAX: an error
  } cases[] = {
      {"", 0},
      {good + "\n", 1},
      {good + "\n" + second + "\n", 2},
      {good + "\n" + second.substr(0, 30), 1},  // torn inside the last line
      {good + "\n" + second, 2},                // complete but without its line feed
      {good + "\n{\"time\":\n", 1},             // torn with a line feed after it
      {good.substr(0, 10) + "\n" + second + "\n", SIZE_MAX},
  };
  for (const auto& c : cases) {
    std::string path = dir / "cuts.jsonl";
    ASSERT_TRUE(WriteFileAtomic(path, c.text));
    auto read = ReadCutLog(path);
    if (c.events == SIZE_MAX) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().message.find("cuts.jsonl:1: "), std::string::npos)
          << read.error().message;
    } else {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(read->size(), c.events) << c.text;
    }
  }
}

TEST(CutLogFile, AFailedWriteKeepsTheLinesForTheNextOne) {
  ZoneGuard zone("UTC");
  TempDir dir;
  std::string blocked = dir / "blocked";
  ASSERT_TRUE(WriteFileAtomic(blocked, "a file where the folder should be"));
  CutLog log(blocked);
  log.Record(event(0, 1, {1}, {"Cam 1"}));
  log.Record(event(1000, 2, {2}, {"Cam 2"}));
  auto failed = log.WritePending();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("creating output dir: "))
      << failed.error().message;
  EXPECT_EQ(log.Snapshot().events.size(), 2u);

  log.SetOutputDir(dir / "stats");
  ASSERT_TRUE(log.WritePending());
  auto read = ReadCutLog(dir / "stats/cuts_2024-03-09_16-00-00.jsonl");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
}

// A disk that fills in the middle of a line: the part written is cut off, so
// the file holds whole lines only, and the line waits for the next write.
TEST(CutLogFile, ALineStoppedHalfWayIsCutOffAndWrittenLater) {
  ZoneGuard zone("UTC");
  TempDir dir;
  CutLog log(dir.path());
  const CutEvent first = event(0, 1, {1}, {"Cam 1"});
  const CutEvent second = event(1000, 2, {2}, {"Cam 2"});
  const std::string firstLine = EncodeCutEvent(first) + "\n";
  const std::string path = dir / "cuts_2024-03-09_16-00-00.jsonl";
  log.Record(first);
  log.Record(second);
  {
    FileSizeLimit limit(firstLine.size() + 10);
    auto failed = log.WritePending();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "writing cut log: write " + path + ": File too large");
    EXPECT_EQ(failed.error().Code(), std::errc::file_too_large);
  }
  EXPECT_EQ(ReadFile(path).value_or(""), firstLine);
  ASSERT_TRUE(log.WritePending());
  EXPECT_EQ(*ReadCutLog(path), (std::vector<CutEvent>{first, second}));
}

// Summer time is found by mktime, not assumed: noon in a Berlin July is 10:00 UTC.
TEST(CalendarTime, LocalAndUtcReadings) {
  ZoneGuard zone("Europe/Berlin");
  struct Case {
    std::tm local;
    std::tm utc;
  } cases[] = {
      {CalendarTime(2024, 7, 1, 12, 0, 0), CalendarTime(2024, 7, 1, 10, 0, 0)},
      {CalendarTime(2024, 1, 15, 12, 30, 5), CalendarTime(2024, 1, 15, 11, 30, 5)},
      {CalendarTime(2024, 3, 1, 0, 0, 0), CalendarTime(2024, 2, 29, 23, 0, 0)},
  };
  for (auto& c : cases) EXPECT_EQ(std::mktime(&c.local), timegm(&c.utc));
}

TEST(CutLogMemory, KeepsTheNewestEventsUpToTheBound) {
  TempDir dir;
  const size_t bound = 10, extra = 3;
  CutLog log(dir.path(), bound);
  for (size_t i = 0; i < bound + extra; ++i) {
    log.Record(event(static_cast<int64_t>(i), static_cast<int64_t>(i % 4 + 1), {}, {}));
  }
  auto snap = log.Snapshot();
  EXPECT_EQ(snap.events.size(), bound);
  EXPECT_EQ(snap.dropped, extra);
  EXPECT_EQ(snap.events.front().time, when(extra));
  EXPECT_EQ(snap.start.wall, when(0));  // the session still began with its first event
  // Lines waiting for the file (here: never written meanwhile) are bounded
  // too; the events turned away are one gap line, not lost in silence.
  ASSERT_TRUE(log.WritePending());
  auto read = ReadCutLog(log.Path());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), bound + 1);
  EXPECT_EQ(read->front().time, when(0));
  EXPECT_EQ(read->back(), CutGap(when(bound), when(bound + extra - 1), extra));
}

// A page that follows the log asks for the events after those it holds,
// counted from the session's first event even when memory let the oldest go.
TEST(CutLogMemory, SnapshotFromAnIndexCountsTheEventsLetGo) {
  TempDir dir;
  CutLog log(dir.path(), 4);
  for (int64_t i = 0; i < 6; ++i) log.Record(event(i, i + 1, {i + 1}, {}));  // 0 and 1 let go
  struct Case {
    size_t first;
    size_t dropped;     // the index of the first event given
    int64_t firstTime;  // its time; -1: none given
  } cases[] = {
      {0, 2, 2}, {1, 2, 2}, {2, 2, 2}, {4, 4, 4}, {5, 5, 5}, {6, 6, -1}, {9, 6, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto tail = log.Snapshot(c.first);
    EXPECT_EQ(tail.dropped, c.dropped);
    EXPECT_EQ(tail.dropped + tail.events.size(), 6u);
    EXPECT_EQ(tail.start.wall, when(0));
    if (c.firstTime >= 0) {
      ASSERT_FALSE(tail.events.empty());
      EXPECT_EQ(tail.events.front().time, when(c.firstTime));
    } else {
      EXPECT_TRUE(tail.events.empty());
    }
  }
  EXPECT_EQ(EncodeCutSessionTail(log.Snapshot(5)),
            R"({"session_start":")" + FormatRFC3339Milli(when(0)) +
                R"(","first":5,"next":6,"events":[)" +
                EncodeCutEvent(log.Snapshot().events.back()) + "]}");
}

TEST(CutEventJson, GapLinesAsWrittenAndReadBack) {
  ZoneGuard zone("UTC");
  const CutEvent gap = CutGap(when(1000), when(13500), 7);
  const std::string line =
      R"({"gap":7,"from":"2024-03-09T16:00:01.000Z","to":"2024-03-09T16:00:13.500Z"})";
  EXPECT_EQ(EncodeCutEvent(gap), line);
  EXPECT_EQ(ParseCutEvent(line).value_or(CutEvent{}), gap);
  EXPECT_FALSE(ParseCutEvent(R"({"gap":7,"from":"2024-03-09T16:00:01.000Z"})"));
}

// The writer thread puts every line on disk without being asked; a disk that
// fails keeps the failure on the problem list until a write works, and the
// events the full queue turned away are written as one gap line before the
// events that came after them.
TEST(CutLogWriter, OverflowWhileTheDiskFailsLeavesAGapLineAndClearsTheProblem) {
  ZoneGuard zone("UTC");
  ClearProblems();
  TempDir dir;
  std::string blocked = dir / "blocked";
  ASSERT_TRUE(WriteFileAtomic(blocked, "a file where the folder should be"));
  const size_t bound = 4;
  CutLog log(blocked, bound);
  log.StartWriter();
  for (int i = 0; i < 7; ++i) log.Record(event(i * 1000, i % 2 + 1, {}, {}));
  ASSERT_TRUE(testing::WaitFor([] { return !CurrentProblems().empty(); }));
  EXPECT_EQ(CurrentProblems().front().What, kCutLogStep);
  EXPECT_TRUE(CurrentProblems().front().Error.starts_with("creating output dir: "))
      << CurrentProblems().front().Error;

  log.SetOutputDir(dir / "stats");  // space returns
  ASSERT_TRUE(testing::WaitFor([] { return CurrentProblems().empty(); }));
  const std::string path = dir / "stats/cuts_2024-03-09_16-00-00.jsonl";
  auto lines = [&] { return ReadCutLog(path).value_or(std::vector<CutEvent>{}).size(); };
  ASSERT_TRUE(testing::WaitFor([&] { return lines() == 5; })) << lines();
  log.Record(event(9000, 2, {}, {}));
  ASSERT_TRUE(testing::WaitFor([&] { return lines() == 6; })) << lines();
  auto read = *ReadCutLog(path);
  EXPECT_EQ(read[3], event(3000, 2, {}, {}));
  EXPECT_EQ(read[4], CutGap(when(4000), when(6000), 3));
  EXPECT_EQ(read[5], event(9000, 2, {}, {}));
  ClearProblems();
}

// A clean end (reset, quit) closes the session's file; Continue goes on
// appending to a file a crash left open, after cutting off its torn line.
TEST(CutLogFile, ClosedByResetAndContinuedAfterACrash) {
  ZoneGuard zone("UTC");
  TempDir dir;
  const CutEvent first = event(0, 1, {1}, {"Cam 1"});
  const CutEvent second = event(1000, 2, {2}, {"Cam 2"});
  {
    CutLog log(dir.path());
    log.Record(first);
    ASSERT_TRUE(log.WritePending());
    EXPECT_FALSE(ReadCutLogFile(log.Path())->closed);
    log.Reset();
    ASSERT_TRUE(log.WritePending());
    auto closed = ReadCutLogFile(log.Path());
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_TRUE(closed->closed);
    EXPECT_EQ(closed->events, std::vector<CutEvent>{first});
  }
  struct Case {
    std::string tail;  // after the first line
  } cases[] = {{""}, {EncodeCutEvent(second).substr(0, 25)}, {EncodeCutEvent(second)}};
  for (const auto& c : cases) {
    const std::string path = dir / "crashed.jsonl";
    ASSERT_TRUE(WriteFileAtomic(path, EncodeCutEvent(first) + "\n" + c.tail));
    auto contents = ReadCutLogFile(path);
    ASSERT_TRUE(contents) << contents.error().message;
    CutLog log(dir.path());
    ASSERT_TRUE(log.Continue(path, contents->size,
                             {contents->events.begin(), contents->events.end()}, 0,
                             {when(0), {}, true}));
    EXPECT_EQ(log.Snapshot().events, contents->events);
    const CutEvent next = event(5000, 1, {1}, {"Cam 1"});
    log.Record(next);
    ASSERT_TRUE(log.WritePending());
    EXPECT_EQ(log.Path(), path);
    auto read = ReadCutLog(path);
    ASSERT_TRUE(read) << c.tail << ": " << read.error().message;
    auto want = contents->events;
    want.push_back(next);
    EXPECT_EQ(*read, want) << c.tail;
  }
}

// Times are read field by field and only from 2000 to 2200 (UTC): a time
// beyond is a damaged line, since the sums and steps over a show's times
// must stay inside 64-bit nanoseconds (which end in 2262).
TEST(CutEventJson, TimesOutsideTheRangeAreDamaged) {
  ZoneGuard zone("UTC");
  struct Case {
    const char* time;
    bool read;
  } cases[] = {
      {"2000-01-01T00:00:00.000Z", true},   {"2000-01-01T01:00:00+01:00", true},
      {"2199-12-31T23:59:59.999Z", true},   {"2200-01-01T00:30:00+01:00", true},
      {"1999-12-31T23:59:59.999Z", false},  {"2000-01-01T00:30:00+01:00", false},
      {"2200-01-01T00:00:00.000Z", false},  {"2199-12-31T23:30:00-01:00", false},
      {"2262-04-11T23:47:16.855Z", false},  {"2262-04-12T00:00:00.000Z", false},
      {"9999-12-31T23:59:59.999Z", false},  {"0001-01-01T00:00:00Z", false},
      {"2024-13-09T16:00:00Z", false},      {"2024-03-09T24:00:00Z", false},
      {"2024-03-09T16:60:00Z", false},      {"2024-03-09T16:00:00+24:00", false},
      {"2024-03-09T16:00:00+-1:00", false}, {"2024-03-09T16:00:00+01:-5", false},
      {"2024-03-09T16:00: 0Z", false},      {"+024-03-09T16:00:00Z", false},
      {"2024-03-09T16:00:00.Z", false},     {"2024-03-09T16:00:00.1234567890Z", false},
  };
  for (const auto& c : cases) {
    const std::string line = fmt::format(
        R"({{"time":"{}","live":[],"program":1,"cameras":[],"transition":"cut"}})", c.time);
    EXPECT_EQ(ParseCutEvent(line).has_value(), c.read) << c.time;
    const std::string gap = fmt::format(R"({{"gap":0,"from":"{}","to":"{}"}})", c.time, c.time);
    EXPECT_EQ(ParseCutEvent(gap).has_value(), c.read) << c.time;
  }
  // What is out of range is said so.
  auto late = ParseCutEvent(
      R"({"time":"2262-04-12T00:00:00.000Z","live":[],"program":1,"cameras":[],"transition":"cut"})");
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message.find("outside 2000 to 2200"), std::string::npos)
      << late.error().message;
}

// Numbers are whole and within 64 bits; a field of the wrong kind, a nesting
// deeper than the JSON reader takes, or a closing line, is no event.
TEST(CutEventJson, FieldsOfTheWrongKindAreErrors) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::vector<std::string> lines = {
      R"({"time":"2024-03-09T16:00:00Z","live":[1.5],"program":1,"cameras":[],"transition":"cut"})",
      R"({"time":"2024-03-09T16:00:00Z","live":[],"program":1e300,"cameras":[],"transition":"cut"})",
      R"({"time":"2024-03-09T16:00:00Z","live":[],"program":9223372036854775808,"cameras":[],"transition":"cut"})",
      R"({"time":"2024-03-09T16:00:00Z","live":{},"program":1,"cameras":[],"transition":"cut"})",
      R"({"time":"2024-03-09T16:00:00Z","live":[],"program":1,"cameras":[1],"transition":"cut"})",
      R"({"time":5,"live":[],"program":1,"cameras":[],"transition":"cut"})",
      R"({"gap":-0.5,"from":"2024-03-09T16:00:00Z","to":"2024-03-09T16:00:00Z"})",
      R"({"closed":"2024-03-09T16:00:00Z"})",
      R"([1,2,3])",
      R"({"time":"2024-03-09T16:00:00Z","live":)" + deep +
          R"(,"program":1,"cameras":[],"transition":"cut"})",
  };
  for (const auto& line : lines) EXPECT_FALSE(ParseCutEvent(line)) << line;
  auto big = ParseCutEvent(
      R"({"time":"2024-03-09T16:00:00Z","live":[9223372036854775807],"program":-9223372036854775808,"cameras":["x"],"transition":"cut"})");
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->live, std::vector<int64_t>{INT64_MAX});
  EXPECT_EQ(big->program, INT64_MIN);
}

// The reader takes the file in pieces of any size, one line in memory at a
// time: what it finds does not depend on where the pieces end. A line
// longer than kMaxCutLogLine is damaged, an error in the middle of the log
// and skipped at its end, as a torn last line is.
TEST(CutLogReader, PiecesOfAnySizeAndLinesPastTheBound) {
  ZoneGuard zone("UTC");
  const std::string good = EncodeCutEvent(event(0, 1, {1}, {"Cam 1"}));
  const std::string second = EncodeCutEvent(event(1000, 2, {2}, {"Cam 2"}));
  const std::string closing = R"({"closed":"2024-03-09T16:00:05.000Z"})";
  // A valid line exactly as long as the bound, and one a byte longer.
  auto named = [](size_t length) {
    const std::string bare = EncodeCutEvent(event(2000, 3, {3}, {""}));
    return EncodeCutEvent(event(2000, 3, {3}, {std::string(length - bare.size(), 'x')}));
  };
  const std::string atBound = named(kMaxCutLogLine), pastBound = named(kMaxCutLogLine + 1);
  ASSERT_EQ(atBound.size(), kMaxCutLogLine);
  const std::string brackets(3 * kMaxCutLogLine, '[');
  struct Case {
    std::string text;
    size_t events;    // SIZE_MAX: an error naming the line
    int badLine = 0;  // the line the error names
    size_t size = 0;  // bytes of the whole lines read
    bool closed = false;
  } cases[] = {
      {"", 0, 0, 0},
      {good + "\n" + second + "\n", 2, 0, good.size() + second.size() + 2},
      {good + "\n" + second, 2, 0, good.size() + second.size() + 1},
      {good + "\n" + second.substr(0, 30), 1, 0, good.size() + 1},
      {good + "\n" + closing + "\n", 1, 0, good.size() + closing.size() + 2, true},
      {good + "\n" + closing + "\n" + second + "\n", 2, 0,
       good.size() + closing.size() + second.size() + 3},
      {good + "\n\n" + second + "\n", SIZE_MAX, 2},
      {good + "\n" + atBound + "\n", 2, 0, good.size() + atBound.size() + 2},
      {good + "\n" + pastBound + "\n" + second + "\n", SIZE_MAX, 2},
      {good + "\n" + pastBound + "\n", 1, 0, good.size() + 1},
      {good + "\n" + brackets, 1, 0, good.size() + 1},
      {good + "\n" + brackets + "\n" + second + "\n", SIZE_MAX, 2},
      {good + "\n" + second + "\n" + brackets + "]]\n", 2, 0, good.size() + second.size() + 2},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, c.text.size() + 1}) {
      SCOPED_TRACE(fmt::format("case {}, pieces of {}", n, piece));
      std::vector<CutEvent> events;
      CutLogReader reader("show.jsonl", [&](CutEvent&& e) { events.push_back(std::move(e)); });
      for (size_t at = 0; at < c.text.size(); at += piece) {
        if (!reader.Feed(std::string_view(c.text).substr(at, piece))) break;
      }
      auto end = reader.Finish();
      if (c.events == SIZE_MAX) {
        ASSERT_FALSE(end);
        EXPECT_TRUE(end.error().message.starts_with(fmt::format("show.jsonl:{}: ", c.badLine)))
            << end.error().message;
        continue;
      }
      ASSERT_TRUE(end) << end.error().message;
      EXPECT_EQ(events.size(), c.events);
      EXPECT_EQ(end->events, c.events);
      EXPECT_EQ(end->size, c.size);
      EXPECT_EQ(end->closed, c.closed);
    }
  }
}

// Continue takes the newest events read and the count of those before them,
// as resume reads a log longer than memory holds: the session's indexes go
// on from the whole log's count.
TEST(CutLogMemory, ContinueKeepsTheTailAndCountsTheEventsBefore) {
  ZoneGuard zone("UTC");
  TempDir dir;
  const std::string path = dir / "crashed.jsonl";
  std::string text;
  std::deque<CutEvent> tail;
  for (int64_t i = 0; i < 8; ++i) {
    tail.push_back(event(i * 1000, i % 3 + 1, {i % 3 + 1}, {}));
    text += EncodeCutEvent(tail.back()) + "\n";
  }
  ASSERT_TRUE(WriteFileAtomic(path, text));
  CutLog log(dir.path(), 5);
  ASSERT_TRUE(log.Continue(path, text.size(), tail, 100, {when(0), {}, true}));
  auto snap = log.Snapshot();
  EXPECT_EQ(snap.dropped, 103u);  // 100 before the tail, 3 of it beyond the bound
  ASSERT_EQ(snap.events.size(), 5u);
  EXPECT_EQ(snap.events.front(), tail[3]);
  EXPECT_EQ(log.Snapshot(106).events, (std::vector<CutEvent>{tail[6], tail[7]}));
  log.Record(event(9000, 1, {1}, {}));
  EXPECT_EQ(log.Snapshot(108).dropped, 108u);
  EXPECT_EQ(log.Snapshot(108).events.size(), 1u);
  ASSERT_TRUE(log.WritePending());
  EXPECT_EQ(ReadCutLog(path)->size(), 9u);
}

}  // namespace
}  // namespace cutledger
