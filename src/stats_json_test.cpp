/*
 * Tests the statistics encoder byte for byte in both layouts, including the empty snapshot before
 * any cut. It also tests the two save functions: nested folder creation and its mode, numbered
 * names that never replace an earlier file, cleaned relative paths, and error messages that name
 * the failing step. The last test has several threads save current.json while a reader checks
 * every read against the whole encodings. Each save test works in its own TempDir.
 */
#include "stats_json.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "files.h"
#include "test_util.h"

namespace cutledger {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

Stats sample() {
  Stats s;
  CameraStat a;
  a.ID = 2;
  a.Name = "Cam <1>";
  a.OnAirDuration = 754200ms;
  a.CutCount = 17;
  a.OnAirPercentage = 41.9;
  s.Cameras.push_back(a);
  s.TotalCuts = 42;
  s.AvgBetween = 42870ms;
  return s;
}

// The seconds and texts of the durations are derived while encoding.
TEST(Stats, DerivedFiguresAndFileLayout) {
  Stats s = sample();
  // EncodeStats does not stamp the time of saving, so the test sets a fixed SavedAt to get a
  // stable output.
  s.SavedAt = "2024-03-09T18:30:05+01:00";
  // A default SessionStart is formatted as 0001-01-01T00:00:00Z. The indented text ends at the
  // closing brace, with no line feed.
  EXPECT_EQ(EncodeStats(s, true),
            "{\n"
            "  \"cameras\": [\n"
            "    {\n"
            "      \"id\": 2,\n"
            "      \"name\": \"Cam \\u003c1\\u003e\",\n"
            "      \"on_air_seconds\": 754.2,\n"
            "      \"on_air_formatted\": \"00:12:34\",\n"
            "      \"cut_count\": 17,\n"
            "      \"on_air_percentage\": 41.9\n"
            "    }\n"
            "  ],\n"
            "  \"total_cuts\": 42,\n"
            "  \"avg_between_cuts_seconds\": 42.87,\n"
            "  \"avg_between_cuts_formatted\": \"00:00:42\",\n"
            "  \"session_start\": \"0001-01-01T00:00:00Z\",\n"
            "  \"saved_at\": \"2024-03-09T18:30:05+01:00\"\n"
            "}");
  s.SavedAt.clear();
  // Once SavedAt is cleared, the key is absent and not written empty.
  EXPECT_EQ(EncodeStats(s, false).find("saved_at"), std::string::npos);
}

// With no cameras and zero durations, the encoder writes an empty array, 0 seconds and 00:00:00.
// Only the text up to the saved_at value is compared.
TEST(Stats, EmptySnapshotBeforeTheFirstCut) {
  Stats s;
  s.SavedAt = "2024-03-09T18:30:05+01:00";
  auto text = EncodeStats(s, false);
  EXPECT_TRUE(text.starts_with(
      R"({"cameras":[],"total_cuts":0,"avg_between_cuts_seconds":0,"avg_between_cuts_formatted":"00:00:00","session_start":"0001-01-01T00:00:00Z","saved_at":")"))
      << text;
}

// One snapshot in each reader's layout: keys, order and the session start's
// format differ; saved_at is the files' only.
TEST(Stats, OneSnapshotInEachLayout) {
  // A fixed time zone makes the local clock time and the offset in the expected strings the same
  // on every machine.
  testing::ZoneGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
  Stats s = sample();
  s.Cameras[0].IsLive = true;
  // The 120 ms shows up as .12 in the file layout, with trailing zeros trimmed. The API layout
  // drops the fraction and shows only 14:05:00.
  s.SessionStart.wall = std::chrono::system_clock::time_point(1709989500s + 120ms);
  s.SessionStart.set = true;
  s.SavedAt = "2024-03-09T18:30:05+01:00";
  const std::pair<StatsLayout, std::string> cases[] = {
      {LayoutFile,
       R"({"cameras":[{"id":2,"name":"Cam \u003c1\u003e","on_air_seconds":754.2,)"
       R"("on_air_formatted":"00:12:34","cut_count":17,"on_air_percentage":41.9}],"total_cuts":42,)"
       R"("avg_between_cuts_seconds":42.87,"avg_between_cuts_formatted":"00:00:42",)"
       R"("session_start":"2024-03-09T14:05:00.12+01:00","saved_at":"2024-03-09T18:30:05+01:00"})"},
      {LayoutAPI,
       R"({"cameras":[{"id":2,"name":"Cam \u003c1\u003e","is_live":true,"duration":"00:12:34",)"
       R"("seconds":754.2,"cut_count":17,"percentage":41.9}],"total_cuts":42,)"
       R"("avg_between":"00:00:42","session_start":"14:05:00"})"},
  };
  // Each case opens and closes the object around WriteStatsFields itself, since the function
  // writes only fields and needs an object already open.
  for (const auto& [layout, want] : cases) {
    JsonWriter json(false);
    json.BeginObject();
    WriteStatsFields(json, s, layout);
    json.EndObject();
    EXPECT_EQ(json.str(), want) << layout;
  }
}

// Checks that the missing folders a and b are created, that the file name has the stamp layout,
// that a second save gets another path and leaves the first file's 42 cuts intact, and that the
// folder's mode is 0755 less the process umask.
TEST(SaveStats, CreatesFoldersAndNeverReplacesAnEarlierSave) {
  TempDir dir;
  const std::string out = dir / "a/b";
  auto first = SaveStats(out, sample());
  ASSERT_TRUE(first) << first.error().message;
  const std::string prefix = out + "/stats_";
  ASSERT_TRUE(first->starts_with(prefix)) << *first;
  // The stamp is 19 characters plus ".json", which makes 24.
  std::string stamp = first->substr(prefix.size());  // 2024-03-09T18-30-05.json
  ASSERT_EQ(stamp.size(), 24u) << *first;
  // Positions 4 and 7 are the date's dashes; positions 13 and 16 are the time's dashes, which
  // stand where colons would be.
  for (size_t i : {4, 7, 13, 16}) EXPECT_EQ(stamp[i], '-') << *first;
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_TRUE(stamp.ends_with(".json"));
  Stats second = sample();
  second.TotalCuts = 43;
  auto again = SaveStats(out, second);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *first);
  EXPECT_NE(ReadFile(*first)->find("\"total_cuts\": 42"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        // umask(0) returns the current mask, and the next call puts that mask back, so the process
        // is left unchanged.
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
}

// The file name a save in the local second `t` takes first.
std::string StatsNameAt(std::chrono::system_clock::time_point t) {
  // Builds the same stamp as SaveStats, using local time and strftime, without the ".json" ending.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &local);
  return std::string("stats_") + stamp;
}

// Files for the current second and the next 29 seconds are made first, so each save finds its
// plain name taken. The first save must therefore get _2. The second save gets _3 if it ran in the
// same second, or _2 if a second passed in between.
TEST(SaveStats, SameSecondGetsNumberedNames) {
  TempDir dir;
  // Files saved earlier in this second and the next few hold their names, so
  // both saves below land in a taken second whenever they run.
  std::set<std::string> taken;
  auto now = std::chrono::system_clock::now();
  for (int k = 0; k < 30; ++k) {
    std::string name = StatsNameAt(now + std::chrono::seconds(k));
    taken.insert(name);
    std::ofstream(dir / (name + ".json")) << "earlier";
  }
  auto first = SaveStats(dir.path(), sample());
  auto second = SaveStats(dir.path(), sample());
  ASSERT_TRUE(first && second);
  auto numbered = [&](const std::string& path) {
    const std::string prefix = dir.path() + "/";
    std::string name = path.substr(prefix.size());
    // The last underscore is the one before the number; the underscore in "stats_" comes earlier.
    // This splits a name like stats_<stamp>_2.json into the stem and "_2.json".
    auto cut = name.rfind('_');
    return std::pair{name.substr(0, cut), name.substr(cut)};
  };
  auto [firstStem, firstNumber] = numbered(*first);
  auto [secondStem, secondNumber] = numbered(*second);
  EXPECT_TRUE(taken.contains(firstStem)) << *first;
  EXPECT_TRUE(taken.contains(secondStem)) << *second;
  EXPECT_EQ(firstNumber, "_2.json");
  EXPECT_EQ(secondNumber, secondStem == firstStem ? "_3.json" : "_2.json");
  // None of the files made beforehand was overwritten.
  for (const std::string& name : taken) EXPECT_EQ(*ReadFile(dir / (name + ".json")), "earlier");
  EXPECT_NE(ReadFile(*second)->find("\"total_cuts\": 42"), std::string::npos);
}

TEST(SaveStats, PathIsCleaned) {
  TempDir dir;
  // Changes the working directory to the temporary folder so the relative paths below are resolved
  // inside it.
  std::filesystem::current_path(dir.path());
  auto p = SaveStats("./stats//", sample());
  ASSERT_TRUE(p);
  // "./stats//" comes back as "stats/stats_...", so the returned path is cleaned and not joined as
  // given.
  EXPECT_TRUE(p->starts_with("stats/stats_")) << *p;
  auto c = SaveCurrentStats("./stats", sample());
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "stats/current.json");
}

// A plain file where the folder should be makes MakeDirs fail. Both functions prefix that error
// with "creating output dir: ", and the system's "Not a directory" text is kept.
TEST(SaveStats, FolderThatIsAFileFails) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  for (auto r : {SaveStats(dir / "file", sample()), SaveCurrentStats(dir / "file", sample())}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("creating output dir: ")) << r.error().message;
    EXPECT_NE(r.error().message.find("Not a directory"), std::string::npos);
  }
}

// Each step's failure keeps its own words: what could not be written, and
// what could not be put in place of current.json.
TEST(SaveCurrentStats, FailuresNameTheirStep) {
  TempDir dir;
  // A non-empty directory named current.json cannot be replaced by a rename, so only the replace
  // step fails and its message is used.
  std::filesystem::create_directories(dir / "stats/current.json/occupied");
  auto replaced = SaveCurrentStats(dir / "stats", sample());
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().message.starts_with("replacing stats file: rename "))
      << replaced.error().message;

  std::filesystem::create_directories(dir / "full");
  // Here the failure comes before the rename, so the message starts with the writing words.
  testing::FileSizeLimit full(10);
  auto written = SaveCurrentStats(dir / "full", sample());
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.starts_with("writing stats file: "))
      << written.error().message;
}

TEST(SaveCurrentStats, ReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  ASSERT_TRUE(SaveCurrentStats(dir.path(), sample()));
  Stats later = sample();
  later.TotalCuts = 99;
  auto p = SaveCurrentStats(dir.path(), later);
  ASSERT_TRUE(p);
  EXPECT_NE(ReadFile(*p)->find("\"total_cuts\": 99"), std::string::npos);
  // After a successful replace, no temporary file is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "current.json.tmp"));
}

// Four writers each save 20 times. The camera names are 40, 80, 120 and 160 letters long, so each
// writer's file has a different length and a mixed or cut-off file can never match one of the four
// expected texts.
TEST(SaveCurrentStats, ConcurrentSavesNeverInterleave) {
  TempDir dir;
  // Each writer has its own figures and its own file length, so a mix of
  // two writes or a partly written file shows in every read.
  constexpr int kWriters = 4;
  // The save stamps its own time; a second may pass during the test.
  auto unstamped = [](std::string text) {
    // Cuts from the key up to the value's closing quote. The key with its quote, colon, space and
    // opening quote is 13 bytes, so the value starts at at + 13.
    size_t at = text.find("\"saved_at\": \"");
    if (at != std::string::npos) text.erase(at, text.find('"', at + 13) + 1 - at);
    return text;
  };
  std::vector<Stats> figures;
  std::set<std::string> whole;
  for (int t = 0; t < kWriters; ++t) {
    Stats s = sample();
    s.TotalCuts = 100 + t;
    s.Cameras[0].Name = std::string(static_cast<size_t>(40 * (t + 1)), static_cast<char>('a' + t));
    figures.push_back(s);
    // The value does not matter, because unstamped removes it again. Setting it makes the key
    // present, just as in a saved file.
    s.SavedAt = "2024-03-09T18:30:05+01:00";  // as the save stamps it
    whole.insert(unstamped(EncodeStats(s, true)));
  }
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      auto text = ReadFile(dir / "current.json");
      // A failed read, for example before the first save, is not counted. Only a read that got
      // text not matching a whole encoding counts as bad.
      if (text && !whole.contains(unstamped(*text))) ++bad;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(SaveCurrentStats(dir.path(), figures[static_cast<size_t>(t)]));
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  // Waiting until every writer has joined means the reader has seen the file across all 80 saves.
  EXPECT_EQ(bad.load(), 0) << "a read saw a mixed or partial file";
  auto text = ReadFile(dir / "current.json");
  ASSERT_TRUE(text);
  // The file left at the end must be one writer's complete text.
  EXPECT_TRUE(whole.contains(unstamped(*text))) << *text;
}

}  // namespace
}  // namespace cutledger
