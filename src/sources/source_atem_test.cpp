/*
 * Tests the ATEM tally source at two levels: switcher states built by applying encoded commands to
 * `atem::State` are checked through `Picture` and `LiveSources`, and an `AtemSource` is run
 * against a loopback `FakeSwitcher` that sends numbered packets and reads back acks. The helpers
 * encode command payloads with 16-bit sources in big-endian order, as the state's decoder reads
 * them. In the loopback tests the switcher's state only counts as the picture once an `InCm`
 * command has ended the initial dump, and change notices arrive on another thread, so results are
 * awaited with `Eventually`.
 */
#include "sources/source_atem.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "atem/fake_switcher_test.h"
#include "atem/protocol.h"
#include "fake_clock_test.h"

namespace cutledger {
namespace {

using atem::Bytes;
using namespace std::chrono_literals;

void Apply(atem::State& state, std::string_view name, Bytes data) {
  atem::applyCommand(state, name, data);
}

// Block byte, a zero byte, then the source big-endian: Input(0, 6000) gives {0, 0, 0x17, 0x70}.
Bytes Input(uint8_t me, uint16_t source) {
  return {me, 0, static_cast<uint8_t>(source >> 8), static_cast<uint8_t>(source)};
}

Bytes Transition(uint8_t me, bool running) {
  // The second byte is the running flag that the tests turn on and off; the other bytes stay
  // fixed.
  return {me, running ? uint8_t{1} : uint8_t{0}, 10, 0, 0, 0};
}

// Super source, box index, enabled flag, a zero byte, then the box's source big-endian.
Bytes Box(uint8_t superSource, uint8_t box, bool enabled, uint16_t source) {
  return {superSource,
          box,
          enabled ? uint8_t{1} : uint8_t{0},
          0,
          static_cast<uint8_t>(source >> 8),
          static_cast<uint8_t>(source)};
}

// A tally by source: each source with its flags (1 program, 2 preview).
Bytes Tally(std::vector<std::pair<uint16_t, uint8_t>> flags) {
  // A 16-bit count, then three bytes per source: Tally({{1, 1}, {2, 2}}) gives {0, 2, 0, 1, 1, 0,
  // 2, 2}.
  Bytes data{static_cast<uint8_t>(flags.size() >> 8), static_cast<uint8_t>(flags.size())};
  for (auto [source, flag] : flags) {
    data.insert(data.end(),
                {static_cast<uint8_t>(source >> 8), static_cast<uint8_t>(source), flag});
  }
  return data;
}

// Switcher pictures as the switcher reports them (program, preview, mix and
// its own tally), and what each rule puts on air.
TEST(AtemSource, OnAirByRule) {
  // `program` is expected under both rules; `byProgram` is the live list under kProgram and
  // `visible` the one under kVisible.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Bytes>> commands;
    int64_t program;
    std::vector<int64_t> byProgram, visible;
  } cases[] = {
      {"key on with camera 3 over camera 1",
       {{"PrgI", Input(0, 1)}, {"PrvI", Input(0, 2)}, {"TlSr", Tally({{1, 1}, {2, 2}, {3, 1}})}},
       1,
       {1},
       {1, 3}},
      {"DSK with camera 4",
       {{"PrgI", Input(0, 2)}, {"TlSr", Tally({{1, 0}, {2, 1}, {4, 1}, {3010, 1}})}},
       2,
       {2},
       {2, 4, 3010}},
      {"ME 2 program cascaded into ME 1",
       {{"PrgI", Input(0, 10020)},
        {"PrgI", Input(1, 2)},
        {"TlSr", Tally({{1, 0}, {2, 1}, {10020, 1}})}},
       10020,
       {10020},
       {2, 10020}},
      {"a mix under a key",
       {{"TlSr", Tally({{1, 1}, {2, 3}, {3, 1}, {4, 0}})},
        {"PrgI", Input(0, 1)},
        {"PrvI", Input(0, 2)},
        {"TrPs", Transition(0, true)}},
       1,
       {1, 2},
       {1, 2, 3}},
      {"no tally yet", {{"PrgI", Input(0, 5)}}, 5, {5}, {}},
  };
  // Each case starts from an empty state, so no case leans on another's commands.
  for (const Case& c : cases) {
    atem::State state;
    for (const auto& [name, data] : c.commands) Apply(state, name, data);
    atem::StateData data = state.Snapshot();
    // Block 1 here is the one the commands address with block byte 0.
    TallyPicture program = Picture(data, 1, AtemOnAir::kProgram);
    TallyPicture visible = Picture(data, 1, AtemOnAir::kVisible);
    EXPECT_EQ(program.program, c.program) << c.name;
    EXPECT_EQ(visible.program, c.program) << c.name;  // the cut follows the program input
    EXPECT_EQ(program.live, c.byProgram) << c.name;
    EXPECT_EQ(visible.live, c.visible) << c.name;
  }
  // Without the block's program input nothing is on air, whatever the tally.
  atem::State state;
  Apply(state, "TlSr", Tally({{1, 1}}));
  // The tally alone marks source 1 on program, yet with no program input for the block the live
  // list stays empty.
  EXPECT_EQ(Picture(state.Snapshot(), 1, AtemOnAir::kVisible).live, std::vector<int64_t>{});
  // The picture carries the block's running transition under either rule.
  for (bool mixing : {false, true}) {
    atem::State mixState;
    Apply(mixState, "PrgI", Input(0, 1));
    Apply(mixState, "TrPs", Transition(0, mixing));
    for (AtemOnAir rule : {AtemOnAir::kProgram, AtemOnAir::kVisible}) {
      EXPECT_EQ(Picture(mixState.Snapshot(), 1, rule).inTransition, mixing);
    }
  }
}

// The tally may come before or after the program change in a payload: the
// source reports one picture per payload, the new program with its tally.
TEST(AtemSource, OnePicturePerPayloadWhereverTheTallyIs) {
  atem::testing::FakeSwitcher sw;
  atem::testing::LogCapture log;
  // Under kVisible the live list follows the switcher's tally, so each picture shows the tally
  // sent in its own payload.
  AtemSource source("127.0.0.1", 1, {.port = sw.Port(), .onLog = log.Sink()}, AtemOnAir::kVisible);
  std::mutex mu;
  std::vector<std::pair<std::optional<int64_t>, std::vector<int64_t>>> seen;
  source.SetOnChange([&](const TallyPicture& picture) {
    std::lock_guard lock(mu);
    // Pictures without a program input are left out, so only pictures made once a program is known
    // are compared.
    if (picture.program) seen.emplace_back(picture.program, picture.live);
  });
  ASSERT_TRUE(source.Connect().has_value());
  ASSERT_TRUE(sw.ExpectHello());
  sw.Accept();
  ASSERT_EQ(sw.NextAck(), 0);
  Bytes dump;
  atem::appendCommand(dump, "PrgI", Input(0, 1));
  atem::appendCommand(dump, "TlSr", Tally({{1, 1}, {3, 0}, {4, 0}}));
  atem::appendCommand(dump, "InCm", Bytes{1, 0, 0, 0});
  Bytes tallyAfter;
  atem::appendCommand(tallyAfter, "PrgI", Input(0, 3));
  atem::appendCommand(tallyAfter, "TlSr", Tally({{1, 0}, {3, 1}, {4, 0}}));
  Bytes tallyFirst;
  atem::appendCommand(tallyFirst, "TlSr", Tally({{1, 1}, {3, 0}, {4, 1}}));
  atem::appendCommand(tallyFirst, "PrgI", Input(0, 1));
  sw.SendNumbered(1, dump);
  // Each payload is acknowledged before the next is sent, so the three payloads are applied in
  // order.
  ASSERT_EQ(sw.NextAck(), 1);
  sw.SendNumbered(2, tallyAfter);
  ASSERT_EQ(sw.NextAck(), 2);
  sw.SendNumbered(3, tallyFirst);
  ASSERT_EQ(sw.NextAck(), 3);
  ASSERT_TRUE(atem::testing::LogCapture::Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 3;
  }));
  // Clearing the callback first means no later notice touches `seen` or `mu`, which are destroyed
  // before `source`.
  source.SetOnChange(nullptr);
  std::lock_guard lock(mu);
  using Seen = std::pair<std::optional<int64_t>, std::vector<int64_t>>;
  // The third picture has tally flags 1 for sources 1 and 4, so its live list is {1, 4} even
  // though its tally came before its PrgI.
  EXPECT_EQ(seen, (std::vector<Seen>{{1, {1}}, {3, {3}}, {1, {1, 4}}}));
}

TEST(AtemSource, LiveSources) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Bytes>> commands;
    int64_t me;
    std::vector<int64_t> live;
  };
  // Two super sources: program 6000 shows the enabled boxes of super source 0 (5 and 7, never the
  // disabled 9), and 6001 shows those of super source 1.
  auto boxes = std::vector<std::pair<std::string, Bytes>>{
      {"SSBP", Box(0, 0, true, 5)},  {"SSBP", Box(0, 1, true, 7)}, {"SSBP", Box(0, 2, false, 9)},
      {"SSBP", Box(0, 3, false, 9)}, {"SSBP", Box(1, 0, true, 1)}, {"SSBP", Box(1, 2, true, 6001)}};
  // The boxes come first and the case's own commands after them, in the order they are applied.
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

// Counts the source's change notices: one per payload applied.
struct ChangeCount {
  // The callback runs on the network thread, hence the atomic counter.
  explicit ChangeCount(TallySource& source) : watched(source) {
    watched.SetOnChange([this](const TallyPicture&) { ++count; });
  }
  // Clears the callback so that no notice reaches a counter that has been destroyed.
  ~ChangeCount() { watched.SetOnChange(nullptr); }
  // Waits until `n` payloads have been applied in all.
  bool Reached(int n) {
    // Polls until at least `n` notices have arrived in total; false if they never do.
    return atem::testing::LogCapture::Eventually([&] { return count.load() >= n; });
  }
  TallySource& watched;
  std::atomic<int> count{0};
};

// The whole road over loopback: a switcher's packets reach the source.
TEST(AtemSource, FollowsTheSwitcher) {
  atem::testing::FakeSwitcher sw;
  atem::testing::LogCapture log;
  // No rule is given and no tally is sent, yet the test expects a non-empty live list, which comes
  // from the program input, the super source box and the running transition's preview.
  AtemSource source("127.0.0.1", 1, {.port = sw.Port(), .onLog = log.Sink()});
  ChangeCount changes(source);
  EXPECT_EQ(source.GetPicture().program, std::nullopt);
  EXPECT_FALSE(source.GetPicture().connected);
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
  // A notice comes for the payload, but the picture stays empty because the dump has not ended.
  ASSERT_TRUE(changes.Reached(1));
  EXPECT_EQ(source.GetPicture().program, std::nullopt);
  EXPECT_EQ(source.GetPicture().live, std::vector<int64_t>{});
  Bytes end;
  atem::appendCommand(end, "InCm", Bytes{1, 0, 0, 0});
  sw.SendNumbered(2, end);
  EXPECT_TRUE(atem::testing::LogCapture::Eventually([&] {
    // Program 6000 shows box 1's source 3, and the running transition adds preview 2, giving {2,
    // 3} once InCm ends the dump.
    return source.GetPicture().live == std::vector<int64_t>{2, 3};
  }));
  EXPECT_EQ(source.GetPicture().program, 6000);
  EXPECT_TRUE(source.GetPicture().connected);
  source.Close();
  EXPECT_EQ(source.GetPicture().program, 6000);  // the last picture stays
}

// From the silence restart until the new session has sent its whole state,
// the source says it is not connected, while its last picture stays. The
// session's timers follow a clock the test moves.
TEST(AtemSource, NotConnectedFromLostLinkUntilTheNewDumpHasArrived) {
  atem::testing::FakeSwitcher sw;
  atem::testing::LogCapture log;
  auto clock = std::make_shared<testing::FakeClock>();
  // The short retry interval and timeout let the test trigger a restart by moving the fake clock a
  // few hundred milliseconds.
  AtemSource source("127.0.0.1", 1,
                    {.port = sw.Port(),
                     .timing = {.connectionRetryInterval = 50ms, .connectionTimeout = 300ms},
                     .clock = clock,
                     .onLog = log.Sink()});
  ChangeCount changes(source);
  Bytes dump;
  atem::appendCommand(dump, "PrgI", Input(0, 4));
  Bytes end;
  atem::appendCommand(end, "InCm", Bytes{1, 0, 0, 0});

  ASSERT_TRUE(source.Connect().has_value());
  ASSERT_TRUE(sw.ExpectHello());
  sw.Accept();
  ASSERT_EQ(sw.NextAck(), 0);
  sw.SendNumbered(1, dump);
  ASSERT_TRUE(changes.Reached(1));
  EXPECT_FALSE(source.GetPicture().connected);  // the dump has not ended yet
  sw.SendNumbered(2, end);
  ASSERT_TRUE(changes.Reached(2));
  EXPECT_TRUE(source.GetPicture().connected);
  EXPECT_EQ(source.GetPicture().program, 4);

  // The switcher falls silent: a new session.
  SharedNetworkLoop().RunAndWait([] {});  // the last payload's handler has ended
  // 350 ms passes the 300 ms connection timeout, so the session treats the switcher as silent and
  // starts over with a new hello.
  clock->Advance(350ms);
  ASSERT_TRUE(sw.ExpectHello());
  EXPECT_FALSE(source.GetPicture().connected);
  // The last picture and its live list are kept across the restart; only the connected flag drops.
  EXPECT_EQ(source.GetPicture().program, 4);
  EXPECT_EQ(source.GetPicture().live, std::vector<int64_t>{4});
  sw.Accept();
  ASSERT_EQ(sw.NextAck(), 0);
  sw.SendNumbered(1, dump);
  ASSERT_TRUE(changes.Reached(3));
  EXPECT_FALSE(source.GetPicture().connected);  // established, but not caught up
  sw.SendNumbered(2, end);
  ASSERT_TRUE(changes.Reached(4));
  EXPECT_TRUE(source.GetPicture().connected);
  source.Close();
  EXPECT_FALSE(source.GetPicture().connected);
}

TEST(AtemSource, AddressMayNameAPort) {
  atem::testing::FakeSwitcher sw;
  // The port after the colon replaces the default one, so the source reaches the fake switcher.
  auto source = NewAtemSource("127.0.0.1:" + std::to_string(sw.Port()), 1);
  ASSERT_TRUE(source->Connect().has_value());
  EXPECT_TRUE(sw.ExpectHello());
  source->Close();
}

TEST(AtemSource, ConnectErrorNamesBothSteps) {
  // The reserved `.invalid` domain never resolves, so Connect fails at the resolve step.
  auto source = NewAtemSource("no-such-switcher.invalid", 1);
  auto failed = source->Connect();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("atem connect: resolve address: "))
      << failed.error().message;
  // After a failed Connect the source still reports an empty picture.
  EXPECT_TRUE(source->GetPicture().live.empty());
}

}  // namespace
}  // namespace cutledger
