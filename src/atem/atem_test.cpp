/*
 * Tests the switcher client against a fake switcher on the loopback address, with a fake clock
 * wherever timers matter. The tests check that a new client sends nothing, that hooks see each
 * command block before the payload is applied whole, and that recorded exchanges replay to the
 * last program inputs. They also check that closing and reconnecting keeps the mirrored state, and
 * that an unanswering switcher only gets repeated hellos. Client callbacks run on the shared
 * network loop, so tests wait with Eventually or RunAndWait before checking, and lock a mutex
 * around data the hooks share.
 */
#include "atem/atem.h"

#include <atomic>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "atem/fake_switcher_test.h"
#include "atem/fixtures_test.h"
#include "fake_clock_test.h"

namespace cutledger::atem {
namespace {

using namespace std::chrono_literals;
using testing::FakeSwitcher;
using testing::LogCapture;

TEST(AtemClient, NewSendsNothing) {
  FakeSwitcher sw;
  auto clock = std::make_shared<cutledger::testing::FakeClock>();
  Atem client("127.0.0.1", {.port = sw.Port(), .clock = clock});
  EXPECT_EQ(client.GetState().GetProgramInput(1), std::nullopt);
  clock->Advance(1h);  // not even once every timer would have run out
  // Running an empty task and waiting lets the loop finish anything queued before it, so a hello
  // set off by the advanced clock would already have been sent.
  SharedNetworkLoop().RunAndWait([] {});
  EXPECT_FALSE(sw.Receive(0ms).has_value());
}

TEST(AtemClient, HooksSeeEachBlockThenTheWholePayload) {
  FakeSwitcher sw;
  LogCapture log;
  std::mutex mu;
  std::vector<std::string> events;
  // A pointer because the state is only reachable once the client exists; it is set before
  // Connect, so the hook never sees it null.
  const State* seen = nullptr;  // the client's state, set before anything arrives
  Atem client("127.0.0.1", {.port = sw.Port(),
                            .onStateChanged =
                                [&] {
                                  std::lock_guard lock(mu);
                                  events.push_back("changed");
                                },
                            .onCommand =
                                [&](std::string_view name, std::span<const uint8_t>) {
                                  std::lock_guard lock(mu);
                                  events.emplace_back(name);
                                  // Nothing of the payload is in the state yet:
                                  // it is applied whole, after its blocks are told.
                                  if (name == "TrPs" && seen->GetProgramInput(1)) {
                                    events.emplace_back("program already applied");
                                  }
                                },
                            .onLog = log.Sink()});
  seen = &client.GetState();
  ASSERT_TRUE(client.Connect().has_value());
  ASSERT_TRUE(sw.ExpectHello());
  sw.Accept();
  ASSERT_EQ(sw.NextAck(), 0);
  Bytes payload;
  // From the block layout read in the replay test, data[0] is the mix effect and bytes 2 to 3 the
  // program, so this sets program 4 on mix effect 0, which GetProgramInput numbers from 1.
  appendCommand(payload, "PrgI", Bytes{0, 0, 0, 4});
  appendCommand(payload, "TrPs", Bytes{0, 1, 20, 0, 0, 9});
  sw.SendNumbered(1, payload);
  ASSERT_TRUE(LogCapture::Eventually([&] {
    std::lock_guard lock(mu);
    return events.size() >= 3;
  }));
  std::lock_guard lock(mu);
  // No "program already applied" entry proves the state was untouched while the blocks were told,
  // and "changed" comes only after both.
  EXPECT_EQ(events, (std::vector<std::string>{"PrgI", "TrPs", "changed"}));
  EXPECT_EQ(client.GetState().GetProgramInput(1), 4);
  EXPECT_TRUE(client.GetState().IsInTransition(1));
}

// Whole recorded exchanges played back as the switcher: the client ends with
// the last program input of every block the switcher reported.
TEST(AtemClient, ReplaysRecordedExchanges) {
  for (const char* name :
       {"handshake-8.0.1-2me.txt", "handshake-8.0.2-constellation.txt", "handshake-8.1-mini.txt"}) {
    SCOPED_TRACE(name);
    FakeSwitcher sw;
    LogCapture log;
    std::atomic<int> payloads{0};
    Atem client("127.0.0.1",
                {.port = sw.Port(), .onStateChanged = [&] { ++payloads; }, .onLog = log.Sink()});
    ASSERT_TRUE(client.Connect().has_value());
    ASSERT_TRUE(sw.ExpectHello());

    std::map<int, uint16_t> lastProgram;
    int withPayload = 0;
    uint16_t lastNumbered = 0;
    for (const auto& d : testing::LoadExchange(name)) {
      if (!d.fromSwitcher) continue;
      sw.Send(d.bytes);
      packetHeader h = parseHeader(d.bytes);
      // Only numbered packets of an established session are counted; new session packets and
      // unnumbered ones are skipped.
      if (!h.Has(FlagAckRequest) || h.Has(FlagNewSessionID)) continue;
      lastNumbered = h.packetID;
      // A bare header carries no commands, so it is not expected to fire onStateChanged, but it
      // still counts as the last numbered packet to be acknowledged.
      if (d.bytes.size() == headerLength) continue;
      ++withPayload;
      parseCommands(std::span(d.bytes).subspan(headerLength),
                    [&](std::string_view command, std::span<const uint8_t> data) {
                      if (command == "PrgI") lastProgram[data[0]] = readU16(data, 2);
                    });
    }
    ASSERT_FALSE(lastProgram.empty());
    // Exactly one onStateChanged per payload datagram shows each payload is applied once and none
    // is dropped.
    ASSERT_TRUE(LogCapture::Eventually([&] { return payloads.load() == withPayload; }))
        << payloads.load() << " of " << withPayload;
    for (auto [me, program] : lastProgram) {
      EXPECT_EQ(client.GetState().GetProgramInput(me + 1), program);
    }
    // The client must acknowledge the switcher's last numbered packet, not only earlier ones.
    auto last =
        sw.ReceiveUntil([&](const Bytes& ack) { return parseHeader(ack).ackID == lastNumbered; });
    EXPECT_TRUE(last.has_value()) << "no acknowledgement of " << lastNumbered;
    client.Close();
  }
}

TEST(AtemClient, CloseThenConnectKeepsTheState) {
  FakeSwitcher sw;
  LogCapture log;
  Atem client("127.0.0.1", {.port = sw.Port(), .onLog = log.Sink()});
  ASSERT_TRUE(client.Connect().has_value());
  ASSERT_TRUE(sw.ExpectHello());
  sw.Accept();
  ASSERT_EQ(sw.NextAck(), 0);
  Bytes payload;
  appendCommand(payload, "PrgI", Bytes{0, 0, 0, 7});
  sw.SendNumbered(1, payload);
  ASSERT_TRUE(LogCapture::Eventually([&] { return client.GetState().GetProgramInput(1) == 7; }));
  client.Close();
  client.Close();  // a second close changes nothing
  ASSERT_TRUE(client.Connect().has_value());
  ASSERT_TRUE(sw.ExpectHello());
  // The state survives Close and stays readable before the new session has sent anything.
  EXPECT_EQ(client.GetState().GetProgramInput(1), 7);
  sw.Accept();
  // A fresh session starts its acknowledgements from 0 again.
  EXPECT_EQ(sw.NextAck(), 0);
  payload.clear();
  appendCommand(payload, "PrgI", Bytes{0, 0, 0, 8});
  sw.SendNumbered(1, payload);
  EXPECT_TRUE(LogCapture::Eventually([&] { return client.GetState().GetProgramInput(1) == 8; }));
}

TEST(AtemClient, SwitcherNotListeningIsNoError) {
  FakeSwitcher sw;
  LogCapture log;
  auto clock = std::make_shared<cutledger::testing::FakeClock>();
  // Each 160ms advance passes the 150ms timeout, so every loop turn forces one restart and one new
  // hello.
  Atem client("127.0.0.1", {.port = sw.Port(),
                            .timing = {.connectionRetryInterval = 20ms, .connectionTimeout = 150ms},
                            .clock = clock,
                            .onLog = log.Sink()});
  ASSERT_TRUE(client.Connect().has_value());
  EXPECT_TRUE(sw.ExpectHello());
  for (int restarts = 0; restarts < 2; ++restarts) {
    clock->Advance(160ms);
    EXPECT_TRUE(sw.ExpectHello());  // repeated through restarts
    // The clock moves on only once the restart's handler has ended.
    SharedNetworkLoop().RunAndWait([] {});
  }
  // No switcher reply ever arrives, so the mirrored state stays empty through the restarts.
  EXPECT_EQ(client.GetState().GetProgramInput(1), std::nullopt);
  EXPECT_TRUE(log.Has(fmt::format("reconnecting to 127.0.0.1:{}", sw.Port())));
}

}  // namespace
}  // namespace cutledger::atem
