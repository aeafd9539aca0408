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
    std::lock_guard lock(s.mu_);
    s.inFlight_.push_back({packetID, std::move(packet), s.now(), 0});
    s.nextSendPacketID_ = nextPacketID(packetID);
    s.triggerRetransmitTimer();
  }
  // How long until the next try of a failed restart; nothing while none waits.
  static std::optional<std::chrono::milliseconds> NextRetryIn(socket& s) {
    std::lock_guard lock(s.mu_);
    if (!s.retryAt_) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*s.retryAt_ - s.now());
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

  // Silence restarts after 300 ms, checked every 50 ms: the first restart
  // comes 350 ms after the last progress.
  void QuickSilence() {
    timing.connectionTimeout = 300ms;
    timing.connectionRetryInterval = 50ms;
    sock.setTiming(timing);
  }

  // An established session whose switcher then vanishes from the name
  // service: the silence restart fails; returns once that is logged.
  void LoseTheSwitchersName() {
    UseTestClock();
    QuickSilence();
    Establish();
    sock.setTarget("no-such-switcher.invalid", sw.Port());
    Advance(350ms);
    ASSERT_TRUE(
        LogCapture::Eventually([&] { return log.CountStartingWith(kRestartFailure) == 1; }));
  }
  static constexpr std::string_view kRestartFailure = "reconnect failed: resolve address: ";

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
  // test moves (before `connect`). Accepted datagrams are logged, so that a
  // test can wait until the session has read one.
  void UseTestClock() {
    sock.setClock(clock);
    sock.setDebug(true);
  }

  // Moves the test clock on and returns once the loop has run what came due.
  void Advance(std::chrono::milliseconds step) {
    clock->Advance(step);
    loop.RunAndWait([] {});
  }

  // Moves the test clock on by `step` at a time until `reached` holds, at
  // most `limit` in all.
  bool AdvanceUntil(const std::function<bool()>& reached, std::chrono::milliseconds step,
                    std::chrono::milliseconds limit) {
    for (auto passed = 0ms; passed < limit && !reached(); passed += step) Advance(step);
    return reached();
  }

  // A numbered packet of the established session.
  static Bytes Numbered(uint16_t packetID, const Bytes& payload = {}) {
    return buildPacket({.flags = FlagAckRequest, .session = 0x8001, .packetID = packetID}, payload);
  }

  // Sends a datagram and waits until the session has read and handled it
  // (with the test clock, whose debug log names each one), so that the clock
  // moves on only after the handler has ended.
  void SendRead(const Bytes& datagram) {
    const int read = log.CountStartingWith("RECV ");
    sw.Send(datagram);
    ASSERT_TRUE(LogCapture::Eventually([&] { return log.CountStartingWith("RECV ") > read; }));
    loop.RunAndWait([] {});
  }

  // Whether the session has sent a datagram matching `match`. What the loop
  // sent is already queued at the switcher's socket, so this does not wait.
  bool Sent(const std::function<bool(const Bytes&)>& match) {
    return sw.ReceiveUntil(match, kQueued).has_value();
  }
  bool SentHello() { return Sent(FakeSwitcher::IsHello); }
  static constexpr std::chrono::milliseconds kQueued{0};

  socketTiming timing;
  FakeSwitcher sw;
  LogCapture log;
  std::atomic<int> disconnects{0};
  std::mutex mu;
  std::vector<std::pair<uint16_t, Bytes>> delivered;
  std::shared_ptr<cutledger::testing::FakeClock> clock =
      std::make_shared<cutledger::testing::FakeClock>();
  NetworkLoop loop;
  socket sock{"127.0.0.1", 0, loop};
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
  // inside it however loaded the machine is. The session never falls silent
  // here, so the acknowledgements are all it sends.
  timing.ackTimerInterval = 3s;
  timing.connectionTimeout = 1min;
  sock.setTiming(timing);
  UseTestClock();
  Establish();
  for (uint16_t id = 1; id <= 20; ++id) sw.SendNumbered(id, {0, 8, 0, 0, 'I', 'n', 'C', 'm'});
  EXPECT_EQ(sw.NextAck(), 16);  // the 16th forces one at once
  ASSERT_TRUE(WaitDelivered(20));
  Advance(2999ms);
  EXPECT_FALSE(Sent([](const Bytes&) { return true; })) << "acknowledged before the timer ran out";
  Advance(1ms);
  EXPECT_EQ(sw.NextAck(), 20);  // then the timer names the newest, once
  Advance(3s);
  EXPECT_FALSE(Sent([](const Bytes&) { return true; }));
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
  UseTestClock();
  Establish();
  Bytes payload = {0, 8, 0, 0, 'I', 'n', 'C', 'm'};
  for (uint16_t id = 1; id <= 9; ++id) sw.SendNumbered(id, payload);
  ASSERT_TRUE(WaitDelivered(9));
  Advance(timing.ackTimerInterval);
  EXPECT_EQ(sw.NextAck(), 9);
  SendRead(Numbered(7, payload));  // a repeat: acknowledged again, not delivered
  Advance(timing.ackTimerInterval);
  EXPECT_EQ(sw.NextAck(), 9);
  SendRead(Numbered(11, payload));  // ahead: neither acknowledged nor delivered
  Advance(timing.ackTimerInterval);
  EXPECT_FALSE(Sent([](const Bytes&) { return true; }));
  SendRead(Numbered(10, payload));
  Advance(timing.ackTimerInterval);
  EXPECT_EQ(sw.NextAck(), 10);
  SendRead(Numbered(11, payload));
  Advance(timing.ackTimerInterval);
  EXPECT_EQ(sw.NextAck(), 11);
  ASSERT_TRUE(WaitDelivered(11));
  EXPECT_EQ(DeliveredIDs(), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST_F(AtemSocket, IgnoresWrongLengthAndPacketsBeforeTheAnswer) {
  UseTestClock();
  Connect();
  const Bytes incm = {0, 8, 0, 0, 'I', 'n', 'C', 'm'};
  SendRead(Numbered(1, incm));  // before the answer
  Advance(timing.ackTimerInterval);
  EXPECT_FALSE(Sent([](const Bytes&) { return true; }));
  sw.Accept();
  ASSERT_EQ(sw.NextAck(), 0);
  Bytes wrong = buildPacket({.flags = FlagAckRequest, .session = 0x9999, .packetID = 1}, Bytes(29));
  wrong.push_back(0);  // header says 41 - 1 bytes
  sw.Send(wrong);
  SendRead(Numbered(1, incm));  // read after the wrong one
  Advance(timing.ackTimerInterval);
  EXPECT_EQ(sw.NextAck(), 1);
  EXPECT_FALSE(Sent([](const Bytes&) { return true; }));
  ASSERT_TRUE(WaitDelivered(1));
  std::lock_guard lock(mu);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], std::make_pair(uint16_t{1}, incm));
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
  UseTestClock();
  QuickSilence();
  Establish();
  Advance(300ms);
  EXPECT_FALSE(SentHello()) << "restarted before the silence timeout";
  Advance(50ms);
  EXPECT_TRUE(SentHello());  // silence: a new hello
  EXPECT_TRUE(log.Has("connection timeout, reconnecting"));
  Advance(300ms);
  EXPECT_FALSE(SentHello());
  Advance(50ms);
  EXPECT_TRUE(SentHello());  // unanswered: another one
  EXPECT_EQ(disconnects.load(), 1);
  // The outage is told once: the first connect and the first restart.
  EXPECT_EQ(log.CountStartingWith("connection timeout"), 1);
  EXPECT_EQ(log.CountStartingWith("reconnecting to "), 2);
  sw.Accept();
  EXPECT_EQ(sw.NextAck(), 0);
  EXPECT_TRUE(LogCapture::Eventually([&] { return sock.connectionState() == StateEstablished; }));
}

TEST_F(AtemSocket, CloseDuringHandshakeStopsEverything) {
  timing.connectionTimeout = 200ms;
  timing.connectionRetryInterval = 20ms;
  sock.setTiming(timing);
  UseTestClock();
  Connect();
  sock.close();
  EXPECT_EQ(sock.connectionState(), StateDisconnected);
  for (int step = 0; step < 50; ++step) Advance(20ms);
  EXPECT_FALSE(sw.Receive(kQueued).has_value());  // no restart, no new hello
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
  UseTestClock();
  QuickSilence();
  Establish();
  sw.SendNumbered(1, {0, 8, 0, 0, 'I', 'n', 'C', 'm'});
  ASSERT_TRUE(WaitDelivered(1));
  auto passed = 0ms;
  bool hello = false;
  for (uint16_t i = 0; !hello && passed < 1s; ++i) {
    // One ahead of the sequence, one repeat, every 20 ms.
    SendRead(Numbered(i % 2 == 0 ? 5 : 1));
    Advance(20ms);
    passed += 20ms;
    hello = SentHello();
  }
  EXPECT_TRUE(hello) << "still no restart while packets kept arriving";
  EXPECT_GT(passed, 300ms);
  EXPECT_TRUE(log.Has("connection timeout, reconnecting"));
  EXPECT_EQ(disconnects.load(), 1);
}

// A restart that cannot open its socket (the address vanished with a pulled
// cable, a name lookup failed once) is tried again until it works; the
// failure is logged once for the whole outage.
TEST_F(AtemSocket, FailedRestartIsRetriedUntilItWorks) {
  LoseTheSwitchersName();
  // The tries come 50 ms apart at first, then twice as far each time, up to
  // the silence timeout; each fails again and waits for the next.
  for (auto wait : {50ms, 100ms, 200ms, 300ms, 300ms}) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(LogCapture::Eventually([&] { return socketTestPeer::NextRetryIn(sock) == wait; }));
    Advance(wait - 1ms);
    EXPECT_EQ(socketTestPeer::NextRetryIn(sock), 1ms) << "tried too early";
    Advance(1ms);
  }
  ASSERT_TRUE(LogCapture::Eventually([&] { return socketTestPeer::NextRetryIn(sock) == 300ms; }));
  EXPECT_EQ(log.CountStartingWith(kRestartFailure), 1);
  // The first connect and the start of the outage, not every try.
  EXPECT_EQ(log.CountStartingWith("reconnecting to "), 2);
  EXPECT_EQ(sock.connectionState(), StateClosed);

  sock.setTarget("127.0.0.1", sw.Port());
  Advance(300ms);
  EXPECT_TRUE(SentHello());
  sw.Accept();
  EXPECT_EQ(sw.NextAck(), 0);
  EXPECT_TRUE(LogCapture::Eventually([&] { return sock.connectionState() == StateEstablished; }));
  EXPECT_EQ(disconnects.load(), 1);
}

TEST_F(AtemSocket, CloseEndsTheRetries) {
  LoseTheSwitchersName();
  sock.close();
  sock.setTarget("127.0.0.1", sw.Port());
  for (int step = 0; step < 40; ++step) Advance(50ms);
  EXPECT_FALSE(SentHello());
  EXPECT_EQ(sock.connectionState(), StateDisconnected);
}

TEST_F(AtemSocket, RefusedAnswerDoesNotEstablish) {
  UseTestClock();
  QuickSilence();
  for (uint8_t opcode : {3, 4}) {
    SCOPED_TRACE(opcode);
    Connect();
    sw.SendPacket({.flags = FlagNewSessionID, .session = 0x53AB}, {opcode, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(log.WaitFor(fmt::format("session refused by switcher (opcode {})", opcode)));
    EXPECT_EQ(sock.connectionState(), StateSynSent);
    SendRead(Numbered(1, {0, 8, 0, 0, 'I', 'n', 'C', 'm'}));
    // Outside a session a numbered packet gets no acknowledgement, not even
    // once the acknowledgement timer would have run: only hellos come, as the
    // silence restart asks again.
    Advance(100ms);
    EXPECT_FALSE(Sent([](const Bytes& d) { return !FakeSwitcher::IsHello(d); }))
        << "a packet outside a session was answered";
    Advance(250ms);
    EXPECT_TRUE(SentHello());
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
  auto passed = 0ms;
  for (; passed < 1s && !log.Has("packet timed out: 1 (resent 11 times)"); passed += 5ms) {
    Advance(5ms);
  }
  ASSERT_TRUE(log.Has("packet timed out: 1 (resent 11 times)"));
  // The session began when the clock stood at 0.
  Advance(timing.connectionTimeout - passed - 1ms);
  EXPECT_FALSE(SentHello()) << "restarted before the silence timeout";
  Advance(1ms);
  EXPECT_TRUE(SentHello());
}

TEST_F(AtemSocket, GivesUpAPacketNeverAcknowledged) {
  timing.inFlightTimeout = 5ms;
  timing.retransmitInterval = 2ms;
  sock.setTiming(timing);
  UseTestClock();
  Establish();
  socketTestPeer::AddInFlight(sock, 1, OwnPacket(1));
  int resent = 0;
  for (int step = 0; step < 200; ++step) {  // a second, long after the last resend
    Advance(5ms);
    while (Sent([](const Bytes& d) { return d == OwnPacket(1); })) ++resent;
  }
  EXPECT_EQ(resent, kMaxPacketRetries + 1);
  EXPECT_TRUE(log.Has("retransmit from timeout: 1"));
  EXPECT_TRUE(log.Has("packet timed out: 1 (resent 11 times)"));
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
