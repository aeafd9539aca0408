#include "sources/vmix_lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cutledger {
namespace {

std::vector<std::string> Feed(VmixLineReader& reader, std::string_view bytes) {
  std::vector<std::string> lines;
  reader.Feed(std::span(bytes.data(), bytes.size()), lines);
  return lines;
}

TEST(VmixLineReader, CutsLines) {
  VmixLineReader reader;
  EXPECT_EQ(Feed(reader, "VERSION OK 27.0\r\nTALLY OK 01"),
            std::vector<std::string>{"VERSION OK 27.0"});
  EXPECT_EQ(Feed(reader, "2\r"), std::vector<std::string>{});
  EXPECT_EQ(Feed(reader, "\nA\nB\r\n"), (std::vector<std::string>{"TALLY OK 012", "A", "B"}));
  // A line beyond the limit is dropped whole; the next one is read.
  std::string tooLong(kVmixMaxLine + 10, '1');
  EXPECT_EQ(Feed(reader, tooLong), std::vector<std::string>{});
  EXPECT_EQ(Feed(reader, "1\r\nTALLY OK 1\r\n"), std::vector<std::string>{"TALLY OK 1"});
  EXPECT_EQ(reader.Skipped(), 1u);
}

struct TallyCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<int64_t> live;
  std::optional<int64_t> program;
};

TEST(VmixTally, PictureFromLines) {
  const TallyCase cases[] = {
      {"nothing yet", {"VERSION OK 27.0.0.49", "SUBSCRIBE OK TALLY"}, {}, std::nullopt},
      {"program 2, preview 1", {"TALLY OK 21"}, {2}, 2},
      {"more inputs than cameras", {"TALLY OK 0000000000001"}, {13}, 13},
      {"overlay: the active input leads", {"TALLY OK 1010", "ACTS OK Input 3 1"}, {1, 3}, 3},
      {"the active input off program: the lowest on program",
       {"ACTS OK Input 3 1", "TALLY OK 1200"},
       {1},
       1},
      {"activator lines first, then the tally: no picture in between",
       {"TALLY OK 12", "ACTS OK Input 1 0", "ACTS OK Input 2 1"},
       {1},
       1},
      {"a shorter line turns the inputs beyond it off", {"TALLY OK 0001", "TALLY OK 01"}, {2}, 2},
      {"non-numeric digits change nothing", {"TALLY OK 01", "TALLY OK 1x0", "TALLY OK 3"}, {2}, 2},
      {"bad activator lines change nothing",
       {"TALLY OK 11", "ACTS OK Input 2 1", "ACTS OK Input x 1", "ACTS OK Input 1 7",
        "ACTS OK Input 0 1"},
       {1, 2},
       2},
      {"garbage", {"TALLY OK 01", "\x01\x02 garbage", "TALLY ER", ""}, {2}, 2},
  };
  for (const TallyCase& c : cases) {
    SCOPED_TRACE(c.name);
    VmixTally tally;
    for (const std::string& line : c.lines) tally.Apply(line);
    TallyPicture picture = tally.Picture();
    EXPECT_EQ(picture.live, c.live);
    EXPECT_EQ(picture.program, c.program);
  }
}

TEST(VmixTally, OnlyTallyAndActivatorLinesAreTaken) {
  VmixTally tally;
  EXPECT_FALSE(tally.Apply("VERSION OK 27"));
  EXPECT_FALSE(tally.HasTally());
  EXPECT_TRUE(tally.Apply("ACTS OK Input 1 1"));
  EXPECT_FALSE(tally.HasTally());
  EXPECT_TRUE(tally.Apply("TALLY OK 1"));
  EXPECT_TRUE(tally.HasTally());
  tally.Reset();
  EXPECT_FALSE(tally.HasTally());
  EXPECT_EQ(tally.Picture().program, 1) << "the picture stays over a reconnect";
}

}  // namespace
}  // namespace cutledger
