#include "sources/source_atem.h"

#include <thread>

#include <gtest/gtest.h>

#include "atem/fake_switcher_test.h"
#include "atem/protocol.h"

namespace cutledger {
namespace {

using atem::Bytes;
using namespace std::chrono_literals;

void Apply(atem::State& state, std::string_view name, Bytes data) {
  atem::applyCommand(state, name, data);
}

Bytes Input(uint8_t me, uint16_t source) {
  return {me, 0, static_cast<uint8_t>(source >> 8), static_cast<uint8_t>(source)};
}

Bytes Transition(uint8_t me, bool running) {
  return {me, running ? uint8_t{1} : uint8_t{0}, 10, 0, 0, 0};
}

Bytes Box(uint8_t superSource, uint8_t box, bool enabled, uint16_t source) {
  return {superSource,
          box,
          enabled ? uint8_t{1} : uint8_t{0},
          0,
          static_cast<uint8_t>(source >> 8),
          static_cast<uint8_t>(source)};
}

TEST(AtemSource, LiveSources) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Bytes>> commands;
    int64_t me;
    std::vector<int64_t> live;
  };
  auto boxes = std::vector<std::pair<std::string, Bytes>>{
      {"SSBP", Box(0, 0, true, 5)},  {"SSBP", Box(0, 1, true, 7)}, {"SSBP", Box(0, 2, false, 9)},
      {"SSBP", Box(0, 3, false, 9)}, {"SSBP", Box(1, 0, true, 1)}, {"SSBP", Box(1, 2, true, 6001)}};
  auto with = [&](std::vector<std::pair<std::string, Bytes>> extra) {
    auto all = boxes;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const Case cases[] = {
      {"nothing known", {}, 1, {}},
      {"program only", {{"PrgI", Input(0, 2)}, {"PrvI", Input(0, 3)}}, 1, {2}},
      {"transition adds preview",
       {{"PrgI", Input(0, 2)}, {"PrvI", Input(0, 3)}, {"TrPs", Transition(0, true)}},
       1,
       {2, 3}},
      {"transition over", {{"PrgI", Input(0, 3)}, {"TrPs", Transition(0, false)}}, 1, {3}},
      {"supersource boxes", with({{"PrgI", Input(0, 6000)}}), 1, {5, 7}},
      {"supersource unknown", {{"PrgI", Input(0, 6000)}}, 1, {}},
      {"supersource in box kept", with({{"PrgI", Input(0, 6001)}}), 1, {1, 6001}},
      {"from supersource to 4",
       with({{"PrgI", Input(0, 6001)}, {"PrvI", Input(0, 4)}, {"TrPs", Transition(0, true)}}),
       1,
       {1, 4, 6001}},
      {"6100 is an input", {{"PrgI", Input(0, 6100)}}, 1, {6100}},
      {"second block", {{"PrgI", Input(0, 2)}, {"PrgI", Input(1, 8)}}, 2, {8}},
      {"missing block", {{"PrgI", Input(0, 2)}}, 2, {}},
      {"block 0", {{"PrgI", Input(0, 2)}}, 0, {}},
  };
  for (const Case& c : cases) {
    atem::State state;
    for (const auto& [name, data] : c.commands) Apply(state, name, data);
    EXPECT_EQ(LiveSources(state, c.me), c.live) << c.name;
  }
}

// The whole road over loopback: a switcher's packets reach the source.
TEST(AtemSource, FollowsTheSwitcher) {
  atem::testing::FakeSwitcher sw;
  atem::testing::LogCapture log;
  AtemSource source("127.0.0.1", 1, {.port = sw.Port(), .onLog = log.Sink()});
  EXPECT_EQ(source.GetProgramInput(), std::nullopt);
  EXPECT_FALSE(source.IsConnected());
  ASSERT_TRUE(source.Connect().has_value());
  ASSERT_TRUE(sw.ExpectHello());
  sw.Accept();
  ASSERT_EQ(sw.NextAck(), 0);
  Bytes payload;
  atem::appendCommand(payload, "PrgI", Input(0, 6000));
  atem::appendCommand(payload, "SSBP", Box(0, 1, true, 3));
  atem::appendCommand(payload, "PrvI", Input(0, 2));
  atem::appendCommand(payload, "TrPs", Transition(0, true));
  sw.SendNumbered(1, payload);
  // Until the initial dump ends the state is not the switcher's picture.
  ASSERT_EQ(sw.NextAck(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(source.GetProgramInput(), std::nullopt);
  EXPECT_EQ(source.GetPicture().live, std::vector<int64_t>{});
  Bytes end;
  atem::appendCommand(end, "InCm", Bytes{1, 0, 0, 0});
  sw.SendNumbered(2, end);
  EXPECT_TRUE(atem::testing::LogCapture::Eventually([&] {
    return source.GetLiveSources() == std::vector<int64_t>{2, 3};
  }));
  EXPECT_EQ(source.GetProgramInput(), 6000);
  EXPECT_TRUE(source.IsConnected());
  source.Close();
  EXPECT_EQ(source.GetProgramInput(), 6000);  // the last picture stays
}

// From the silence restart until the new session has sent its whole state,
// the source says it is not connected, while its last picture stays.
TEST(AtemSource, NotConnectedFromLostLinkUntilTheNewDumpHasArrived) {
  atem::testing::FakeSwitcher sw;
  atem::testing::LogCapture log;
  AtemSource source("127.0.0.1", 1,
                    {.port = sw.Port(),
                     .timing = {.connectionRetryInterval = 50ms, .connectionTimeout = 300ms},
                     .onLog = log.Sink()});
  auto waitConnected = [&](bool connected) {
    return atem::testing::LogCapture::Eventually([&] { return source.IsConnected() == connected; });
  };
  Bytes dump;
  atem::appendCommand(dump, "PrgI", Input(0, 4));
  Bytes end;
  atem::appendCommand(end, "InCm", Bytes{1, 0, 0, 0});

  ASSERT_TRUE(source.Connect().has_value());
  ASSERT_TRUE(sw.ExpectHello());
  sw.Accept();
  ASSERT_EQ(sw.NextAck(), 0);
  sw.SendNumbered(1, dump);
  ASSERT_EQ(sw.NextAck(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(source.IsConnected());  // the dump has not ended yet
  sw.SendNumbered(2, end);
  ASSERT_TRUE(waitConnected(true));
  EXPECT_EQ(source.GetProgramInput(), 4);

  ASSERT_TRUE(sw.ExpectHello());  // the switcher fell silent: a new session
  EXPECT_FALSE(source.IsConnected());
  EXPECT_EQ(source.GetProgramInput(), 4);
  EXPECT_EQ(source.GetLiveSources(), std::vector<int64_t>{4});
  sw.Accept();
  ASSERT_EQ(sw.NextAck(), 0);
  sw.SendNumbered(1, dump);
  ASSERT_EQ(sw.NextAck(), 1);
  EXPECT_FALSE(source.IsConnected());  // established, but not caught up
  sw.SendNumbered(2, end);
  EXPECT_TRUE(waitConnected(true));
  source.Close();
  EXPECT_FALSE(source.IsConnected());
}

TEST(AtemSource, AddressMayNameAPort) {
  atem::testing::FakeSwitcher sw;
  auto source = NewAtemSource("127.0.0.1:" + std::to_string(sw.Port()), 1);
  ASSERT_TRUE(source->Connect().has_value());
  EXPECT_TRUE(sw.ExpectHello());
  source->Close();
}

TEST(AtemSource, ConnectErrorNamesBothSteps) {
  auto source = NewAtemSource("no-such-switcher.invalid", 1);
  auto failed = source->Connect();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("atem connect: resolve address: "))
      << failed.error().message;
  EXPECT_TRUE(source->GetLiveSources().empty());
}

}  // namespace
}  // namespace cutledger
