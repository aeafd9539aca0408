/*
 * Tests dump loading against the recorded fixtures and against made-up files. One test loads every
 * fixture dump through LoadModel, checks that its payloads split into whole command blocks, and
 * builds a SwitcherImage from it. Other tests cover how PickDump chooses by name and firmware, the
 * known-model list in the error for an unknown model, and the line-numbered errors of LoadDump.
 */
#include "dump.h"

#include <fstream>

#include <gtest/gtest.h>

#include "switcher_image.h"
#include "test_util.h"

namespace cutledger::sim {
namespace {

TEST(SimDump, EveryRecordedDumpLoadsWhole) {
  auto names = ListDumps(testing::DumpFixtures());
  ASSERT_TRUE(names.has_value()) << names.error().message;
  // The fixture count is fixed here, so adding or removing a dump file means updating this number.
  ASSERT_EQ(names->size(), 27u);
  for (const std::string& name : *names) {
    auto dump = LoadModel(testing::DumpFixtures(), name);
    ASSERT_TRUE(dump.has_value()) << name << ": " << dump.error().message;
    EXPECT_EQ(dump->name, name);
    ASSERT_FALSE(dump->payloads.empty()) << name;
    // Every payload is whole command blocks; "_ver" opens the dump and "InCm"
    // closes it.
    std::vector<std::string> names;
    for (const atem::Bytes& payload : dump->payloads) {
      size_t covered = 0;
      atem::parseCommands(payload, [&](std::string_view command, std::span<const uint8_t> data) {
        names.emplace_back(command);
        // Each command's data plus its header length must add up exactly to the payload's size,
        // which rules out a partial block at the end of a packet.
        covered += data.size() + atem::commandHeaderLength;
      });
      EXPECT_EQ(covered, payload.size()) << name;
    }
    EXPECT_EQ(names.front(), "_ver") << name;
    EXPECT_EQ(names.back(), "InCm") << name;
    auto image = SwitcherImage::FromDump(std::move(*dump));
    ASSERT_TRUE(image.has_value()) << name << ": " << image.error().message;
    EXPECT_FALSE(image->Inputs().empty()) << name;
  }
}

TEST(SimDump, PicksModelsByNameAndNewestFirmware) {
  std::vector<std::string> names = {"2me-v8.1",     "2me-v8.1.2",   "mini-extreme-v8.6",
                                    "mini-v8.1",    "mini-v8.1.1",  "mini-v8.6",
                                    "tvshd-v8.0.0", "tvshd-v8.10.0"};
  struct Case {
    const char* model;
    const char* want;
  } cases[] = {
      {"mini", "mini-v8.6"},
      {"mini-v8.1", "mini-v8.1"},
      {"2me", "2me-v8.1.2"},
      {"mini-extreme", "mini-extreme-v8.6"},
      {"tvshd", "tvshd-v8.10.0"},
      {"min", ""},
      {"", ""},
      {"mini-v9", ""},
  };
  // The cases cover exact names, newest firmware by number rather than by text (8.10.0 over
  // 8.0.0), a longer version over its prefix, a model prefix that must not match, and a versioned
  // name absent from the list.
  for (const Case& c : cases) EXPECT_EQ(PickDump(names, c.model), c.want) << c.model;
}

TEST(SimDump, UnknownModelListsTheKnownOnes) {
  auto dump = LoadModel(testing::DumpFixtures(), "nope");
  ASSERT_FALSE(dump.has_value());
  EXPECT_NE(dump.error().message.find("unknown model \"nope\"; known models: 1me, 1me4k, 2me,"),
            std::string::npos)
      << dump.error().message;
  EXPECT_FALSE(LoadModel("/nonexistent", "mini").has_value());
}

TEST(SimDump, BadFilesNameTheLine) {
  testing::TempDir dir;
  struct Case {
    const char* content;
    const char* error;
  } cases[] = {
      {"000c0000496e436d\n\n0c0z\n", ":3: not a hex packet payload"},
      {"abc\n", ":1: not a hex packet payload"},
      {"\n\n", ": no packets"},
      {"", ": no packets"},
  };
  // In the first case the third line is the one that fails; the blank second line still counts
  // toward the line number.
  for (const Case& c : cases) {
    std::string path = dir / "bad.data";
    std::ofstream(path) << c.content;
    auto dump = LoadDump(path);
    ASSERT_FALSE(dump.has_value()) << c.content;
    EXPECT_EQ(dump.error().message, path + c.error);
  }
  std::string big = dir / "big.data";
  // 2 × 2036 hex digits decode to 2036 bytes, which together with the header exceed the packet
  // limit.
  std::ofstream(big) << std::string(2 * 2036, 'a') << "\n";
  auto dump = LoadDump(big);
  ASSERT_FALSE(dump.has_value());
  EXPECT_NE(dump.error().message.find("does not fit a packet"), std::string::npos);
  EXPECT_FALSE(LoadDump(dir / "missing.data").has_value());
}

}  // namespace
}  // namespace cutledger::sim
