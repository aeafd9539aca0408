#include "session.h"

#include <gtest/gtest.h>

namespace cutledger::sim {
namespace {

using atem::Bytes;

const Instant kT0 = Instant{} + std::chrono::hours(1);

Bytes Ack(uint16_t session, uint16_t id) { return atem::buildACKPacket(session, id); }

// The client acknowledges the hello answer (packet 0 of session 1), as it
// must before the switcher sends anything numbered.
void Answered(SwitcherSession& session) {
  std::vector<Bytes> out;
  EXPECT_TRUE(session.Receive(Ack(1, 0), kT0, out).answerAcknowledged);
}

TEST(SimSession, HelloAnswerAsRecorded) {
  // As a recorded switcher answered the hello of session 0x2cf2 with session 1.
  SwitcherSession session(0x2cf2, 0x0001, kT0);
  EXPECT_EQ(session.HelloAnswer(),
            atem::decodeHex("10142cf200000000000000000200000100000000").value());
  EXPECT_EQ(session.Number(), 0x8001);
}

TEST(SimSession, NumbersPacketsAndPrunesOnAcknowledgement) {
  SwitcherSession session(0x53AB, 0x05b3, kT0);
  std::vector<Bytes> out;
  const Bytes payload = {0, 12, 0, 0, 'P', 'r', 'g', 'I', 0, 0, 0, 2};
  for (int i = 0; i < 3; ++i) session.Send(payload, kT0, out);
  ASSERT_EQ(out.size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) {
    atem::packetHeader h = atem::parseHeader(out[i]);
    EXPECT_EQ(h, (atem::packetHeader{.flags = atem::FlagAckRequest,
                                     .length = 24,
                                     .session = 0x85b3,
                                     .packetID = static_cast<uint16_t>(i + 1)}));
    EXPECT_EQ(Bytes(out[i].begin() + 12, out[i].end()), payload);
  }
  EXPECT_FALSE(session.Established());
  out.clear();
  // The acknowledgement of the hello answer (packet 0) covers nothing sent.
  ReceiveResult hello = session.Receive(Ack(0x53AB, 0), kT0, out);
  EXPECT_EQ(hello.acknowledged, 0);
  EXPECT_TRUE(session.Established());
  EXPECT_EQ(session.Receive(Ack(0x85b3, 2), kT0, out).acknowledged, 2);
  EXPECT_EQ(session.InFlight(), 1u);
  EXPECT_EQ(session.Receive(Ack(0x85b3, 2), kT0, out).acknowledged, 0);
  EXPECT_EQ(session.Receive(Ack(0x85b3, 3), kT0, out).acknowledged, 1);
  EXPECT_TRUE(session.AllAcknowledged());
  EXPECT_TRUE(out.empty());  // acknowledgements are not answered
}

TEST(SimSession, ResendsWhatStaysUnacknowledged) {
  SwitcherSession session(1, 2, kT0);
  Answered(session);
  std::vector<Bytes> out;
  session.Send(Bytes{0, 8, 0, 0, 'I', 'n', 'C', 'm'}, kT0, out);
  session.Send(Bytes{0, 8, 0, 0, 'I', 'n', 'C', 'm'}, kT0 + Millis(50), out);
  out.clear();
  EXPECT_EQ(session.Tick(kT0 + Millis(99), out), 0);
  EXPECT_EQ(session.Tick(kT0 + Millis(100), out), 1);
  ASSERT_EQ(out.size(), 1u);
  atem::packetHeader h = atem::parseHeader(out[0]);
  EXPECT_EQ(h.packetID, 1);
  EXPECT_EQ(h.flags, atem::FlagAckRequest | atem::FlagIsRetransmit);
  out.clear();
  EXPECT_EQ(session.Tick(kT0 + Millis(150), out), 1);  // packet 2 is due now
  EXPECT_EQ(atem::parseHeader(out[0]).packetID, 2);
  out.clear();
  session.Receive(Ack(0x8002, 1), kT0 + Millis(160), out);
  EXPECT_EQ(session.Tick(kT0 + Millis(260), out), 1);  // only packet 2 is left
  EXPECT_EQ(atem::parseHeader(out[0]).packetID, 2);
}

TEST(SimSession, ServesResendRequests) {
  SwitcherSession session(1, 2, kT0);
  std::vector<Bytes> out;
  for (int i = 0; i < 4; ++i) session.Send(Bytes{}, kT0, out);  // pings 1 to 4
  out.clear();
  Bytes request = atem::buildPacket(
      {.flags = atem::FlagRetransmitRequest, .session = 0x8002, .retransmitSource = 3}, {});
  EXPECT_EQ(session.Receive(request, kT0, out).resent, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(atem::parseHeader(out[0]).packetID, 3);
  EXPECT_EQ(atem::parseHeader(out[1]).packetID, 4);
}

TEST(SimSession, PingsWhenIdleAndAcknowledgesTheClient) {
  SwitcherSession session(1, 1, kT0);
  Answered(session);
  std::vector<Bytes> out;
  session.Tick(kT0 + Millis(999), out);
  EXPECT_TRUE(out.empty());
  session.Tick(kT0 + Millis(1000), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], atem::decodeHex("880c80010000000000000001").value());
  out.clear();

  // A numbered packet of the client (its own ping) is acknowledged, and the
  // next ping names it as acknowledged too.
  Bytes clientPing = atem::buildPacket({.flags = atem::FlagAckRequest | atem::FlagAckReply,
                                        .session = 0x8001,
                                        .ackID = 1,
                                        .packetID = 7},
                                       {});
  session.Receive(clientPing, kT0 + Millis(1010), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Ack(0x8001, 7));
  EXPECT_TRUE(session.AllAcknowledged());
  out.clear();
  session.Tick(kT0 + Millis(2000), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(atem::parseHeader(out[0]).ackID, 7);
  EXPECT_EQ(atem::parseHeader(out[0]).packetID, 2);
}

// Until the client acknowledges the answer, it goes out again every
// kResendInterval without the resend flag, as switchers send it; nothing else
// (no ping) goes out meanwhile.
TEST(SimSession, AnswerRepeatedUntilAcknowledged) {
  SwitcherSession session(0x53AB, 1, kT0);
  session.AnswerSent(kT0);
  std::vector<Bytes> out;
  EXPECT_EQ(session.Tick(kT0 + Millis(99), out), 0);
  EXPECT_EQ(session.Tick(kT0 + Millis(100), out), 1);
  EXPECT_EQ(session.Tick(kT0 + Millis(1500), out), 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], session.HelloAnswer());
  EXPECT_EQ(out[1], session.HelloAnswer());
  EXPECT_FALSE(session.AnswerAcknowledged());
  out.clear();
  // An acknowledgement of something else is not the answer's.
  EXPECT_FALSE(session.Receive(Ack(0x53AB, 5), kT0 + Millis(1510), out).answerAcknowledged);
  EXPECT_TRUE(session.Receive(Ack(0x53AB, 0), kT0 + Millis(1520), out).answerAcknowledged);
  EXPECT_FALSE(
      session.Receive(Ack(0x53AB, 0), kT0 + Millis(1530), out).answerAcknowledged);  // once
  EXPECT_EQ(session.Tick(kT0 + Millis(1700), out), 0);
  for (const Bytes& datagram : out)
    EXPECT_FALSE(atem::parseHeader(datagram).Has(atem::FlagNewSessionID));
}

// Packet numbers may start anywhere, near the wrap too; the answer carries the
// number before the first one, so a client's sequence starts right.
TEST(SimSession, StartsNumberingWhereAsked) {
  SwitcherSession session(1, 1, kT0, 32766);
  EXPECT_EQ(atem::parseHeader(session.HelloAnswer()).packetID, 32765);
  std::vector<Bytes> out;
  EXPECT_TRUE(session.Receive(Ack(1, 32765), kT0, out).answerAcknowledged);
  for (int i = 0; i < 3; ++i) session.Send(Bytes{}, kT0, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(atem::parseHeader(out[0]).packetID, 32766);
  EXPECT_EQ(atem::parseHeader(out[1]).packetID, 32767);
  EXPECT_EQ(atem::parseHeader(out[2]).packetID, 0);
  EXPECT_EQ(session.Receive(Ack(0x8001, 0), kT0, out).acknowledged, 3);
}

TEST(SimSession, NoticesASilentClient) {
  SwitcherSession session(1, 1, kT0);
  std::vector<Bytes> out;
  EXPECT_FALSE(session.ClientGone(kT0 + Millis(5000)));
  EXPECT_TRUE(session.ClientGone(kT0 + Millis(5001)));
  // Anything that is a packet keeps the session; a datagram whose length
  // field disagrees with its size does not.
  session.Receive(Ack(0x8001, 0), kT0 + Millis(4000), out);
  Bytes broken = Ack(0x8001, 0);
  broken.push_back(0);
  EXPECT_TRUE(session.Receive(broken, kT0 + Millis(8000), out).ignored);
  EXPECT_FALSE(session.ClientGone(kT0 + Millis(9000)));
  EXPECT_TRUE(session.ClientGone(kT0 + Millis(9001)));
}

TEST(SimSession, PacketNumbersWrap) {
  SwitcherSession session(1, 1, kT0);
  std::vector<Bytes> out;
  for (int i = 0; i < 32767; ++i) {
    session.Send(Bytes{}, kT0, out);
    if (i % 1000 == 0) session.Receive(Ack(0x8001, static_cast<uint16_t>(i + 1)), kT0, out);
  }
  session.Receive(Ack(0x8001, 32766), kT0, out);
  out.clear();
  session.Send(Bytes{}, kT0, out);  // 0 follows 32767
  session.Send(Bytes{}, kT0, out);
  EXPECT_EQ(atem::parseHeader(out[0]).packetID, 0);
  EXPECT_EQ(atem::parseHeader(out[1]).packetID, 1);
  EXPECT_EQ(session.InFlight(), 3u);  // 32767, 0, 1
  EXPECT_EQ(session.Receive(Ack(0x8001, 0), kT0, out).acknowledged, 2);
  EXPECT_EQ(session.InFlight(), 1u);
}

}  // namespace
}  // namespace cutledger::sim
