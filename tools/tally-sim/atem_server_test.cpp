/*
 * Drives the emulated switcher over loopback with a scripted show and minimal UDP clients, all on
 * the test's one thread. Rig builds the server from a recorded model dump and a runner from a
 * script; Until alternates one server Step with draining every client until a condition holds, and
 * Count searches the event lines printed by server and runner. TestClient takes packets strictly
 * in sequence, so its payloads show what a client following the protocol ends up with, and the
 * tests compare them with the script, the link faults and the slot limit.
 */
#include "atem_server.h"

#include <gtest/gtest.h>
#include "test_util.h"

namespace cutledger::sim {
namespace {

using atem::Bytes;
using Clock = std::chrono::steady_clock;

// A minimal client: sends the hello, accepts numbered packets strictly in
// sequence and acknowledges each, as a switcher client must.
struct TestClient {
  UdpSocket socket;
  Endpoint server;
  uint16_t session = 0;
  uint16_t lastID = 0;
  bool established = false;
  bool acknowledgeAnswer = true;
  std::vector<Bytes> payloads;  // in sequence order
  std::vector<uint16_t> ids;    // their packet numbers
  int refusals = 0;
  int answers = 0;  // answers received, repeats included

  explicit TestClient(const Endpoint& to) : socket(UdpSocket::For(to).value()), server(to) {}

  void Hello() { ASSERT_TRUE(socket.SendTo(server, atem::connectHello).has_value()); }

  void Drain() {
    Bytes buffer(2048);
    Endpoint from;
    // Reads every pending datagram; the session number is taken from each header, so it follows
    // whatever the server last used.
    while (auto size = socket.Receive(buffer, from)) {
      std::span<const uint8_t> datagram(buffer.data(), *size);
      atem::packetHeader h = atem::parseHeader(datagram);
      ASSERT_EQ(h.length, datagram.size());
      session = h.session;
      if (h.Has(atem::FlagNewSessionID)) {
        // Byte 12 is the first after the 12-byte header, the answer's opcode; anything but
        // accepted counts as a refusal.
        if (datagram[12] != atem::helloOpcodeAccepted) {
          ++refusals;
          continue;
        }
        ++answers;
        // Without an acknowledgement the answer is only counted, so the server keeps repeating it.
        if (!acknowledgeAnswer) continue;
        // A repeated answer is acknowledged again; the sequence goes on.
        if (!established) lastID = h.packetID;
        established = true;
        (void)socket.SendTo(server, atem::buildACKPacket(session, h.packetID));
        continue;
      }
      // Numbered packets are read only once a session is established and only when they ask for
      // acknowledgement.
      if (!established || !h.Has(atem::FlagAckRequest)) continue;
      // Only the packet right after lastID is taken, so duplicates and resends are never stored
      // twice and a packet that arrives early is not stored out of order.
      if (h.packetID == atem::nextPacketID(lastID)) {
        lastID = h.packetID;
        // A payload is kept only when the packet carries more than its header.
        if (h.length > 12) {
          payloads.emplace_back(datagram.begin() + 12, datagram.end());
          ids.push_back(h.packetID);
        }
      }
      // The acknowledgement always names lastID, the last packet taken in sequence, never the
      // arriving number.
      if (atem::isPacketCoveredByACK(lastID, h.packetID)) {
        (void)socket.SendTo(server, atem::buildACKPacket(session, lastID));
      }
    }
  }

  // The last program source of ME 0 in what arrived.
  std::optional<uint16_t> Program() const {
    std::optional<uint16_t> program;
    for (const Bytes& payload : payloads) {
      atem::parseCommands(payload, [&](std::string_view name, std::span<const uint8_t> data) {
        // ME index is at byte 0 and the source at bytes 2 and 3; the last ME 0 program received
        // wins.
        if (name == "PrgI" && data[0] == 0) program = atem::readU16(data, 2);
      });
    }
    return program;
  }
};

struct Rig {
  Events events{nullptr, Clock::now()};
  std::unique_ptr<AtemServer> server;
  std::unique_ptr<Runner> runner;

  // Default rig: a free port on loopback, link seed 3, and up to maxSessions clients.
  Rig(std::string_view script, LinkOptions link = {}, size_t maxSessions = 8)
      : Rig(script, AtemOptions{.bind = "127.0.0.1",
                                .port = 0,
                                .link = link,
                                .seed = 3,
                                .maxSessions = maxSessions}) {}

  Rig(std::string_view script, AtemOptions options) {
    auto dump = LoadModel(testing::DumpFixtures(), "mini-extreme-v8.6");
    auto image = SwitcherImage::FromDump(std::move(dump.value()));
    // The initial picture is taken before the image moves into the server, so the runner starts
    // from the dump's state.
    MixerState initial = image->Picture();
    server = std::make_unique<AtemServer>(options, std::move(*image), events);
    EXPECT_TRUE(server->Open(Clock::now()).has_value());
    runner =
        std::make_unique<Runner>(ScriptSteps(ParseScript(script, "t").value()), initial, events);
  }

  // Serves and lets the clients read until `done` holds or 20 s pass.
  bool Until(std::vector<TestClient*> clients, const std::function<bool()>& done) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      // The server waits at most 2 ms per round, then every client drains what arrived.
      server->Step(*runner, 2);
      for (TestClient* client : clients) client->Drain();
      if (done()) return true;
    }
    return false;
  }

  size_t Count(std::string_view prefix) const {
    size_t n = 0;
    // Matches the text anywhere in a line, not only at its start.
    for (const std::string& line : events.Lines()) n += line.find(prefix) != std::string::npos;
    return n;
  }
};

TEST(SimAtemServer, ClientGetsTheDumpAndTheCuts) {
  Rig rig("sync 10s\ncut 3\nwait 50ms\nmix 4 300ms\nsync 10s\nquit");
  TestClient client(rig.server->Local());
  client.Hello();
  // Runs the show to its quit, then keeps serving until the mix's end reaches the client.
  ASSERT_TRUE(rig.Until({&client}, [&] { return rig.runner->QuitRequested(); }));
  ASSERT_TRUE(rig.Until({&client}, [&] { return client.Program() == 4; }));
  // The session number the client ends up with has its high bit set.
  EXPECT_EQ(client.session & 0x8000, 0x8000);
  // 12 dump packets, the cut, the mix start, its steps and its end.
  ASSERT_GE(client.payloads.size(), 12u + 3);
  std::string first;
  atem::parseCommands(client.payloads[0], [&](std::string_view name, std::span<const uint8_t>) {
    if (first.empty()) first = name;
  });
  // The dump must open with the version command.
  EXPECT_EQ(first, "_ver");
  EXPECT_EQ(rig.Count("session-open"), 1u);
  // The leading space keeps session-synced lines out of this count, which is one per sync step of
  // the script.
  EXPECT_EQ(rig.Count(" synced"), 2u);
  EXPECT_EQ(rig.Count("session-synced"), 1u);
  // The default link has no faults, so not a single link line appears.
  EXPECT_EQ(rig.Count("link-"), 0u);
}

TEST(SimAtemServer, LossyLinkDeliversEverythingInOrder) {
  Rig rig("sync 15s\ncut 2\ncut 5\ncut 3\nsync 15s\nquit",
          {.lossPercent = 30, .dupPercent = 10, .reorderPercent = 10});
  TestClient client(rig.server->Local());
  client.Hello();
  ASSERT_TRUE(rig.Until({&client}, [&] { return rig.runner->QuitRequested(); }));
  EXPECT_EQ(client.Program(), 3);
  // Exactly 15 payloads despite drops and duplicates, because each is taken once and in order.
  EXPECT_EQ(client.payloads.size(), 12u + 3);
  EXPECT_GT(rig.Count("link-drop"), 0u);
  EXPECT_GT(rig.Count("resent"), 0u);
  EXPECT_EQ(rig.Count("sync-timeout"), 0u);
}

TEST(SimAtemServer, RestartDropsSessionsAndRefusesNothingAfterwards) {
  Rig rig("sync 10s\nrestart 300ms\ncut 6\n");
  TestClient client(rig.server->Local());
  client.Hello();
  ASSERT_TRUE(rig.Until({&client}, [&] { return rig.Count("restart offline") == 1; }));
  EXPECT_EQ(rig.server->Sessions(), 0u);
  client.Hello();  // ignored while the switcher is down
  ASSERT_TRUE(rig.Until({&client}, [&] { return rig.Count("online") == 1; }));
  // The hello sent during the outage opened nothing.
  EXPECT_EQ(rig.Count("session-open"), 1u);
  // A fresh client, so its session and sequence state start from nothing.
  TestClient again(rig.server->Local());
  again.Hello();
  ASSERT_TRUE(rig.Until({&again}, [&] { return again.Program() == 6; }));
  EXPECT_EQ(rig.Count("session-open"), 2u);
}

// Switchers send their state only after the client acknowledged the answer;
// until then they repeat the answer.
TEST(SimAtemServer, DumpWaitsForTheAnswersAcknowledgement) {
  Rig rig("");
  TestClient client(rig.server->Local());
  client.acknowledgeAnswer = false;
  client.Hello();
  // Three answers mean the first one plus at least two repeats.
  ASSERT_TRUE(rig.Until({&client}, [&] { return client.answers >= 3; }));
  EXPECT_TRUE(client.payloads.empty());
  EXPECT_EQ(rig.Count("dump-sent"), 0u);
  EXPECT_GE(rig.Count("answer-resent"), 2u);
  client.acknowledgeAnswer = true;
  ASSERT_TRUE(rig.Until({&client}, [&] { return client.payloads.size() == 12; }));
  EXPECT_EQ(rig.Count("dump-sent"), 1u);
  // With the default startID of 1, the first dump packet carries number 1.
  EXPECT_EQ(client.ids.front(), 1);
}

// The faults of a first connection: the answer lost or duplicated on the
// link, sent once more late, and packet numbers that wrap within the dump.
TEST(SimAtemServer, AnswerFaultsAndNumbersAcrossTheWrap) {
  Rig rig("sync 15s\ncut 2\ncut 5\nsync 15s\nquit",
          AtemOptions{.bind = "127.0.0.1",
                      .port = 0,
                      .link = {.lossPercent = 30, .dupPercent = 20},
                      .seed = 5,
                      .startID = 32760,
                      .dupAnswerAfter = Millis(100)});
  TestClient client(rig.server->Local());
  client.Hello();
  ASSERT_TRUE(rig.Until({&client}, [&] { return rig.runner->QuitRequested(); }));
  // The late repeat is one more answer than the one acknowledged.
  ASSERT_TRUE(rig.Until({&client},
                        [&] { return rig.Count("answer-repeated") == 1 && client.answers >= 2; }));
  EXPECT_EQ(client.Program(), 5);
  ASSERT_EQ(client.payloads.size(), 12u + 2);
  // The dump starts at startID, so at least 14 consecutive numbers from 32760 must pass 32767.
  EXPECT_EQ(client.ids.front(), 32760);
  EXPECT_LT(client.ids.back(), 100);  // wrapped past 32767 to 0
  EXPECT_EQ(rig.Count("dump-sent"), 1u);
}

TEST(SimAtemServer, RefusesClientsBeyondItsSlots) {
  // A single slot.
  Rig rig("", {}, 1);
  TestClient first(rig.server->Local()), second(rig.server->Local());
  first.Hello();
  ASSERT_TRUE(rig.Until({&first}, [&] { return first.established; }));
  second.Hello();
  // The first client is drained alongside, so it keeps acknowledging and holds the only slot while
  // the second says hello.
  ASSERT_TRUE(rig.Until({&first, &second}, [&] { return second.refusals == 1; }));
  EXPECT_FALSE(second.established);
  EXPECT_EQ(rig.Count("session-refused"), 1u);
}

}  // namespace
}  // namespace cutledger::sim
