#include "atem/socket.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "atem/fake_switcher_test.h"
#include "atem/fixtures_test.h"
#include "fake_clock_test.h"

namespace cutledger::atem {

// Packets of our own are never sent by this program; tests put them in flight
// directly to exercise the resend bookkeeping.
class socketTestPeer {
 public:
  static void AddInFlight(socket& s, uint16_t packetID, Bytes packet) {
    std::lock_guard lock(s.mu);
    s.inFlight.push_back({packetID, std::move(packet), s.now(), 0});
    s.nextSendPacketID = nextPacketID(packetID);
    s.triggerRetransmitTimer();
  }
};

namespace {

using namespace std::chrono_literals;
using testing::FakeSwitcher;
using testing::LogCapture;

class AtemSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    sock.setTarget("127.0.0.1", sw.Port());
    sock.setOnLog(log.Sink());
    sock.setOnDisconnect([this] { ++disconnects; });
    sock.setOnCommandReceived([this](Bytes payload, uint16_t packetID) {
      std::lock_guard lock(mu);
      delivered.emplace_back(packetID, std::move(payload));
    });
    sock.setTiming(timing);
  }

  void Connect() {
    auto connected = sock.connect();
    ASSERT_TRUE(connected.has_value()) << connected.error().message;
    ASSERT_TRUE(sw.ExpectHello());
  }

  // Connects and has the switcher accept; the next packet expected is 1.
  void Establish() {
    Connect();
    sw.Accept();
    ASSERT_EQ(sw.NextAck(), 0);
    ASSERT_TRUE(LogCapture::Eventually([&] { return sock.connectionState() == StateEstablished; }));
  }

  // Silence restarts after 300 ms, checked every 50 ms.
  void QuickSilence() {
    timing.connectionTimeout = 300ms;
    timing.connectionRetryInterval = 50ms;
    sock.setTiming(timing);
  }

  // An established session whose switcher then vanishes from the name
  // service: the silence restart fails; returns once that is logged.
  void LoseTheSwitchersName() {
    QuickSilence();
    Establish();
    sock.setTarget("no-such-switcher.invalid", sw.Port());
    ASSERT_TRUE(LogCapture::Eventually([&] { return log.CountStartingWith(restartFailure) == 1; }));
  }
  static constexpr std::string_view restartFailure = "reconnect failed: resolve address: ";

  std::vector<uint16_t> DeliveredIDs() {
    std::lock_guard lock(mu);
    std::vector<uint16_t> ids;
    for (const auto& [id, payload] : delivered) ids.push_back(id);
    return ids;
  }

  bool WaitDelivered(size_t count) {
    return LogCapture::Eventually([&] { return DeliveredIDs().size() >= count; });
  }

  // The session's timers and silence checks follow `clock`, which only the
  // test moves (before `connect`).
  void UseTestClock() { sock.setClock(clock); }

  // Moves the test clock on by `step` at a time until `reached` holds, at
  // most `limit` in all; each step gives the session's tasks time to act.
  bool AdvanceUntil(const std::function<bool()>& reached, std::chrono::milliseconds step,
                    std::chrono::milliseconds limit) {
    for (auto passed = 0ms; passed < limit; passed += step) {
      clock->Advance(step);
      if (LogCapture::Eventually(reached, 50ms)) return true;
    }
    return reached();
  }

  socketTiming timing;
  FakeSwitcher sw;
  LogCapture log;
  std::atomic<int> disconnects{0};
  std::mutex mu;
  std::vector<std::pair<uint16_t, Bytes>> delivered;
  std::shared_ptr<cutledger::testing::FakeClock> clock =
      std::make_shared<cutledger::testing::FakeClock>();
  socket sock{"127.0.0.1", 0};
};

// The answers recorded from real switchers establish the session; the
// answer is acknowledged at once with its own session number, and later
// acknowledgements follow the switcher's new session number.
TEST_F(AtemSocket, RecordedAnswersEstablish) {
  for (const char* name :
       {"handshake-8.0.1-2me.txt", "handshake-8.0.2-constellation.txt", "handshake-8.1-mini.txt"}) {
    SCOPED_TRACE(name);
    auto exchange = testing::LoadExchange(name);
    std::vector<Bytes> fromSwitcher;
    for (auto& d : exchange) {
      if (d.fromSwitcher) fromSwitcher.push_back(d.bytes);
    }
    ASSERT_GE(fromSwitcher.size(), 2u);
    packetHeader answer = parseHeader(fromSwitcher[0]);
    packetHeader first = parseHeader(fromSwitcher[1]);
    ASSERT_TRUE(answer.Has(FlagNewSessionID));

    Connect();
    sw.Send(fromSwitcher[0]);
    EXPECT_EQ(sw.NextAck(), 0);
    EXPECT_EQ(sw.lastAckSession, answer.session);
    sw.Send(fromSwitcher[1]);
    EXPECT_EQ(sw.NextAck(), first.packetID);
    EXPECT_EQ(sw.lastAckSession, first.session);
    EXPECT_NE(first.session, answer.session);
    EXPECT_TRUE(log.Has(fmt::format("connected, session={}", answer.session)));
    sock.close();
  }
}

TEST_F(AtemSocket, DeliversInSequenceAndAcknowledges) {
  Establish();
  sw.SendNumbered(1, {0, 12, 0, 0, 'P', 'r', 'g', 'I', 0, 0, 0, 1});
  ASSERT_TRUE(WaitDelivered(1));
  EXPECT_EQ(sw.NextAck(), 1);
  EXPECT_EQ(sw.lastAckSession, 0x8001);
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered[0].second, (Bytes{0, 12, 0, 0, 'P', 'r', 'g', 'I', 0, 0, 0, 1}));
}

TEST_F(AtemSocket, BatchesAcknowledgements) {
  // The timer does not run until the test moves the clock: all 20 arrive
  // inside it however loaded the machine is.
  timing.ackTimerInterval = 3s;
  sock.setTiming(timing);
  UseTestClock();
  Establish();
  for (uint16_t id = 1; id <= 20; ++id) sw.SendNumbered(id, {0, 8, 0, 0, 'I', 'n', 'C', 'm'});
  EXPECT_EQ(sw.NextAck(), 16);  // the 16th forces one at once
  ASSERT_TRUE(WaitDelivered(20));
  EXPECT_FALSE(sw.NextAck(200ms).has_value()) << "acknowledged before the timer ran out";
  clock->Advance(3s);
  EXPECT_EQ(sw.NextAck(), 20);  // then the timer names the newest, once
  clock->Advance(3s);
  EXPECT_FALSE(sw.NextAck(400ms).has_value());
}

TEST_F(AtemSocket, EmptyPacketsAdvanceAcrossTheWrap) {
  Connect();
  sw.SendPacket({.flags = FlagNewSessionID, .session = 0x53AB, .packetID = 32766});
  ASSERT_EQ(sw.NextAck(), 32766);
  sw.SendNumbered(32767);  // idle ping without payload
  EXPECT_EQ(sw.NextAck(), 32767);
  sw.SendNumbered(0, {0, 8, 0, 0, 'I', 'n', 'C', 'm'});
  EXPECT_EQ(sw.NextAck(), 0);
  ASSERT_TRUE(WaitDelivered(1));
  EXPECT_EQ(DeliveredIDs(), (std::vector<uint16_t>{0}));
}

TEST_F(AtemSocket, RepeatedAndAheadOfSequence) {
  Establish();
  Bytes payload = {0, 8, 0, 0, 'I', 'n', 'C', 'm'};
  for (uint16_t id = 1; id <= 9; ++id) sw.SendNumbered(id, payload);
  ASSERT_TRUE(WaitDelivered(9));
  while (sw.NextAck(200ms) != std::nullopt) {
  }
  sw.SendNumbered(7, payload);  // a repeat: acknowledged again, not delivered
  EXPECT_EQ(sw.NextAck(), 9);
  sw.SendNumbered(11, payload);  // ahead: neither acknowledged nor delivered
  EXPECT_FALSE(sw.NextAck(200ms).has_value());
  sw.SendNumbered(10, payload);
  EXPECT_EQ(sw.NextAck(), 10);
  sw.SendNumbered(11, payload);
  EXPECT_EQ(sw.NextAck(), 11);
  ASSERT_TRUE(WaitDelivered(11));
  EXPECT_EQ(DeliveredIDs(), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST_F(AtemSocket, IgnoresWrongLengthAndPacketsBeforeTheAnswer) {
  Connect();
  sw.SendNumbered(1, {0, 8, 0, 0, 'I', 'n', 'C', 'm'});  // before the answer
  EXPECT_FALSE(sw.NextAck(200ms).has_value());
  sw.Accept();
  ASSERT_EQ(sw.NextAck(), 0);
  Bytes wrong = buildPacket({.flags = FlagAckRequest, .session = 0x9999, .packetID = 1}, Bytes(29));
  wrong.push_back(0);  // header says 41 - 1 bytes
  sw.Send(wrong);
  EXPECT_FALSE(sw.NextAck(200ms).has_value());
  sw.SendNumbered(1, {0, 8, 0, 0, 'I', 'n', 'C', 'm'});
  EXPECT_EQ(sw.NextAck(), 1);
  ASSERT_TRUE(WaitDelivered(1));
  EXPECT_EQ(DeliveredIDs(), (std::vector<uint16_t>{1}));
}

// Packets anyone on the network can send to the client's port with the
// switcher's address as sender: a resend request for a packet never sent, one
// of another session, a packet of another session in the place of the next
// one. None of them ends the session or is delivered; the switcher's next
// packet is.
TEST_F(AtemSocket, SpoofedPacketsNeitherEndTheSessionNorAreDelivered) {
  Establish();
  sw.SendPacket({.flags = FlagRetransmitRequest, .session = 0x8001, .retransmitSource = 5});
  sw.SendPacket({.flags = FlagRetransmitRequest, .session = 0x8002, .retransmitSource = 0});
  sw.SendNumbered(1, {0, 8, 0, 0, 'F', 'a', 'k', 'e'}, 0x8002);
  sw.SendNumbered(1, {0, 8, 0, 0, 'I', 'n', 'C', 'm'});
  EXPECT_EQ(sw.NextAck(), 1);
  EXPECT_EQ(sw.lastAckSession, 0x8001);
  ASSERT_TRUE(WaitDelivered(1));
  EXPECT_EQ(sock.connectionState(), StateEstablished);
  EXPECT_EQ(sock.status().established, 1u);
  std::lock_guard lock(mu);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].second, (Bytes{0, 8, 0, 0, 'I', 'n', 'C', 'm'}));
  EXPECT_FALSE(log.Has("retransmit request from 5"));
}

TEST_F(AtemSocket, SilenceRestartsAndReportsOnce) {
  timing.connectionTimeout = 300ms;
  timing.connectionRetryInterval = 50ms;
  sock.setTiming(timing);
  Establish();
  EXPECT_TRUE(sw.ExpectHello());  // silence: a new hello
  EXPECT_TRUE(log.WaitFor("connection timeout, reconnecting"));
  EXPECT_TRUE(sw.ExpectHello());  // unanswered: another one
  EXPECT_EQ(disconnects.load(), 1);
  sw.Accept();
  EXPECT_EQ(sw.NextAck(), 0);
  EXPECT_TRUE(LogCapture::Eventually([&] { return sock.connectionState() == StateEstablished; }));
}

TEST_F(AtemSocket, CloseDuringHandshakeStopsEverything) {
  timing.connectionTimeout = 200ms;
  timing.connectionRetryInterval = 20ms;
  sock.setTiming(timing);
  Connect();
  sock.close();
  EXPECT_EQ(sock.connectionState(), StateDisconnected);
  EXPECT_FALSE(sw.Receive(1s).has_value());  // no restart, no new hello
  // A later connect starts a fresh session.
  Connect();
  sw.Accept();
  EXPECT_EQ(sw.NextAck(), 0);
}

TEST_F(AtemSocket, UnresolvableHostThenGoodOne) {
  sock.setTarget("no-such-switcher.invalid", sw.Port());
  auto failed = sock.connect();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("resolve address: ")) << failed.error().message;
  EXPECT_EQ(sock.connectionState(), StateClosed);
  sock.setTarget("127.0.0.1", sw.Port());
  Connect();
  sw.Accept();
  EXPECT_EQ(sw.NextAck(), 0);
}

// The switcher's answer may come again once the session runs: resent because
// our acknowledgement was lost (flagged as a resend or not), or duplicated on
// the way. Each is acknowledged and otherwise ignored, and the sequence goes on.
TEST_F(AtemSocket, RepeatedAnswerKeepsTheSequence) {
  Establish();
  const Bytes incm = {0, 8, 0, 0, 'I', 'n', 'C', 'm'};
  uint16_t id = 0;
  for (int i = 0; i < 3; ++i) sw.SendNumbered(++id, incm);
  ASSERT_TRUE(WaitDelivered(3));
  EXPECT_EQ(sw.NextAck(), 3);
  const PacketFlag variants[] = {
      FlagNewSessionID | FlagIsRetransmit, FlagNewSessionID, FlagNewSessionID | FlagAckRequest,
      FlagNewSessionID | FlagAckRequest | FlagAckReply, FlagNewSessionID | FlagRetransmitRequest};
  for (PacketFlag flags : variants) {
    SCOPED_TRACE(static_cast<int>(flags));
    sw.SendPacket({.flags = flags, .session = 0x53AB}, {2, 0, 0, 1, 0, 0, 0, 0});
    EXPECT_EQ(sw.NextAck(), 0);  // acknowledged again with its own session
    EXPECT_EQ(sw.lastAckSession, 0x53AB);
    sw.SendNumbered(++id, incm);
    EXPECT_EQ(sw.NextAck(), id);
    EXPECT_EQ(sw.lastAckSession, 0x8001);
  }
  ASSERT_TRUE(WaitDelivered(id));
  EXPECT_EQ(DeliveredIDs().back(), id);
  EXPECT_EQ(sock.connectionState(), StateEstablished);
  EXPECT_EQ(disconnects.load(), 0);
}

// Packets that keep arriving but never advance the sequence (a stuck resend,
// repeats of old packets) do not keep a session alive.
TEST_F(AtemSocket, RestartsWhenNothingAdvancesTheSequence) {
  QuickSilence();
  Establish();
  sw.SendNumbered(1, {0, 8, 0, 0, 'I', 'n', 'C', 'm'});
  ASSERT_TRUE(WaitDelivered(1));
  auto until = std::chrono::steady_clock::now() + 3s;
  bool hello = false;
  for (uint16_t i = 0; !hello && std::chrono::steady_clock::now() < until; ++i) {
    sw.SendNumbered(i % 2 == 0 ? 5 : 1);  // one ahead of the sequence, one repeat
    hello =
        sw.ReceiveUntil([](const Bytes& d) { return FakeSwitcher::IsHello(d); }, 20ms).has_value();
  }
  EXPECT_TRUE(hello) << "still no restart while packets kept arriving";
  EXPECT_TRUE(log.WaitFor("connection timeout, reconnecting"));
  EXPECT_EQ(disconnects.load(), 1);
}

// A restart that cannot open its socket (the address vanished with a pulled
// cable, a name lookup failed once) is tried again until it works; the
// failure is logged once for the whole outage.
TEST_F(AtemSocket, FailedRestartIsRetriedUntilItWorks) {
  UseTestClock();
  QuickSilence();
  Establish();
  sock.setTarget("no-such-switcher.invalid", sw.Port());
  ASSERT_TRUE(AdvanceUntil([&] { return log.CountStartingWith(restartFailure) == 1; }, 50ms, 5s));
  // Several more tries, 50 ms to 300 ms apart: each ends a wait on the clock.
  for (int tries = 0; tries < 6; ++tries) {
    const int64_t waited = clock->WaitsEnded();
    ASSERT_TRUE(AdvanceUntil([&] { return clock->WaitsEnded() > waited; }, 50ms, 1s));
  }
  EXPECT_EQ(log.CountStartingWith(restartFailure), 1);
  // The first connect and the start of the outage, not every try.
  EXPECT_EQ(log.CountStartingWith("reconnecting to "), 2);
  EXPECT_EQ(sock.connectionState(), StateClosed);

  sock.setTarget("127.0.0.1", sw.Port());
  EXPECT_TRUE(AdvanceUntil([&] { return sw.ExpectHello(10ms); }, 50ms, 5s));
  sw.Accept();
  EXPECT_EQ(sw.NextAck(), 0);
  EXPECT_TRUE(LogCapture::Eventually([&] { return sock.connectionState() == StateEstablished; }));
  EXPECT_EQ(disconnects.load(), 1);
}

TEST_F(AtemSocket, CloseEndsTheRetries) {
  LoseTheSwitchersName();
  sock.close();
  sock.setTarget("127.0.0.1", sw.Port());
  EXPECT_FALSE(sw.ReceiveUntil([](const Bytes& d) { return FakeSwitcher::IsHello(d); }, 1s));
  EXPECT_EQ(sock.connectionState(), StateDisconnected);
}

TEST_F(AtemSocket, RefusedAnswerDoesNotEstablish) {
  timing.connectionTimeout = 300ms;
  timing.connectionRetryInterval = 50ms;
  sock.setTiming(timing);
  for (uint8_t opcode : {3, 4}) {
    SCOPED_TRACE(opcode);
    Connect();
    sw.SendPacket({.flags = FlagNewSessionID, .session = 0x53AB}, {opcode, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(log.WaitFor(fmt::format("session refused by switcher (opcode {})", opcode)));
    EXPECT_EQ(sock.connectionState(), StateSynSent);
    sw.SendNumbered(1, {0, 8, 0, 0, 'I', 'n', 'C', 'm'});
    // Outside a session a numbered packet gets no acknowledgement (an ack
    // goes out within milliseconds, so a short look suffices): only hellos
    // come, as the silence restart asks again.
    auto other = sw.ReceiveUntil([](const Bytes& d) { return !FakeSwitcher::IsHello(d); }, 500ms);
    EXPECT_FALSE(other.has_value()) << "a packet outside a session was answered";
    EXPECT_TRUE(sw.ExpectHello());
    sw.Accept();
    EXPECT_EQ(sw.NextAck(), 0);
    EXPECT_EQ(disconnects.load(), 0);
    sock.close();
  }
  EXPECT_TRUE(DeliveredIDs().empty());
}

Bytes OwnPacket(uint16_t packetID) {
  return buildPacket({.flags = FlagAckRequest, .session = 0x8001, .packetID = packetID},
                     Bytes{0, 8, 0, 0, 'T', 'e', 's', 't'});
}

TEST_F(AtemSocket, ResendsPacketsInFlightOnRequestUntilAcknowledged) {
  timing.inFlightTimeout = 60s;  // only requests resend here
  sock.setTiming(timing);
  Establish();
  socketTestPeer::AddInFlight(sock, 1, OwnPacket(1));
  socketTestPeer::AddInFlight(sock, 2, OwnPacket(2));
  sw.SendPacket({.flags = FlagRetransmitRequest, .session = 0x8001, .retransmitSource = 1});
  EXPECT_EQ(sw.Receive(), OwnPacket(1));
  EXPECT_EQ(sw.Receive(), OwnPacket(2));
  EXPECT_EQ(sock.connectionState(), StateEstablished);
  sw.SendPacket({.flags = FlagAckReply, .session = 0x8001, .ackID = 2});
  sw.SendPacket({.flags = FlagRetransmitRequest, .session = 0x8001, .retransmitSource = 1});
  // Both acknowledged: nothing left to resend, and the request is ignored.
  sw.SendNumbered(1);
  EXPECT_EQ(sw.NextAck(), 1);
  EXPECT_EQ(sock.connectionState(), StateEstablished);
}

// A session that gives up on a packet of its own restarts, but never sooner
// than the silence check would after the session began.
TEST_F(AtemSocket, RestartsAskedForAreSpacedOut) {
  timing.inFlightTimeout = 5ms;
  timing.retransmitInterval = 2ms;
  timing.connectionTimeout = 1500ms;
  sock.setTiming(timing);
  UseTestClock();
  Establish();
  socketTestPeer::AddInFlight(sock, 1, OwnPacket(1));
  ASSERT_TRUE(
      AdvanceUntil([&] { return log.Has("packet timed out: 1 (resent 11 times)"); }, 5ms, 1s));
  EXPECT_FALSE(sw.ExpectHello(300ms)) << "restarted before the silence timeout";
  clock->Advance(timing.connectionTimeout);
  EXPECT_TRUE(sw.ExpectHello());
}

TEST_F(AtemSocket, GivesUpAPacketNeverAcknowledged) {
  timing.inFlightTimeout = 5ms;
  timing.retransmitInterval = 2ms;
  sock.setTiming(timing);
  Establish();
  socketTestPeer::AddInFlight(sock, 1, OwnPacket(1));
  int resent = 0;
  while (sw.ReceiveUntil([](const Bytes& d) { return d == OwnPacket(1); }, 1s)) ++resent;
  EXPECT_EQ(resent, maxPacketRetries + 1);
  EXPECT_TRUE(log.Has("retransmit from timeout: 1"));
  EXPECT_TRUE(log.WaitFor("packet timed out: 1 (resent 11 times)"));
  EXPECT_EQ(disconnects.load(), 0);
}

TEST_F(AtemSocket, DumpBurstArrivesWhole) {
  Establish();
  auto dump = testing::LoadDump(testing::AtemFixtures() / "dumps" / "constellation-v8.0.2.data");
  uint16_t id = 0;
  for (const Bytes& payload : dump) sw.SendNumbered(++id, payload);
  ASSERT_TRUE(WaitDelivered(dump.size())) << DeliveredIDs().size();
  std::lock_guard lock(mu);
  for (size_t i = 0; i < dump.size(); ++i) EXPECT_EQ(delivered[i].second, dump[i]);
}

}  // namespace
}  // namespace cutledger::atem
