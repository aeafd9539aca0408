#include "atem/protocol.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace cutledger::atem {
namespace {

Bytes Hex(std::string_view text) {
  auto bytes = decodeHex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

TEST(AtemProtocol, HelloParses) {
  packetHeader h = parseHeader(connectHello);
  EXPECT_EQ(h, (packetHeader{.flags = FlagNewSessionID, .length = 20, .session = 0x53AB}));
  EXPECT_TRUE(h.Has(FlagNewSessionID));
  EXPECT_FALSE(h.Has(FlagAckRequest));
}

TEST(AtemProtocol, RecordedSwitcherHeadersParse) {
  // Answer to a hello, the first numbered packet and an idle ping, as recorded.
  packetHeader answer = parseHeader(Hex("10142cf200000000000000000200000100000000"));
  EXPECT_EQ(answer, (packetHeader{.flags = FlagNewSessionID, .length = 20, .session = 0x2cf2}));
  packetHeader first = parseHeader(Hex("880c80010000000000000001"));
  EXPECT_EQ(
      first,
      (packetHeader{
          .flags = FlagAckRequest | FlagAckReply, .length = 12, .session = 0x8001, .packetID = 1}));
}

TEST(AtemProtocol, AllFlagsAndLongLength) {
  Bytes packet(12, 0);
  packet[0] = 0xFF;
  packet[1] = 0x34;
  packet[6] = 0x12;
  packet[7] = 0x9A;
  packetHeader h = parseHeader(packet);
  EXPECT_EQ(h.flags, 0x1F);
  EXPECT_EQ(h.length, 0x0734);
  EXPECT_EQ(h.retransmitSource, 0x129A);
}

TEST(AtemProtocol, ShortDatagramParsesToZero) {
  Bytes packet(11, 0xFF);
  EXPECT_EQ(parseHeader(packet), packetHeader{});
}

TEST(AtemProtocol, AckPacketBytes) {
  EXPECT_EQ(buildACKPacket(0x8001, 7), Hex("800c80010007000000000000"));
  EXPECT_EQ(buildACKPacket(0x85b3, 0x7fff), Hex("800c85b37fff000000000000"));
}

TEST(AtemProtocol, EncodeHeaderRoundTripsAndReproducesHello) {
  packetHeader hello = parseHeader(connectHello);
  auto encoded = encodeHeader(hello, 0x003A);
  EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), connectHello.begin()));

  packetHeader any{.flags = FlagAckRequest | FlagIsRetransmit | FlagRetransmitRequest,
                   .length = 2047,
                   .session = 0xFFFF,
                   .ackID = 0x1234,
                   .retransmitSource = 0x4321,
                   .packetID = 0x7FFF};
  EXPECT_EQ(parseHeader(encodeHeader(any)), any);
}

TEST(AtemProtocol, BuildPacketSetsLength) {
  Bytes payload = {1, 2, 3};
  Bytes packet = buildPacket({.flags = FlagAckRequest, .session = 0x8001, .packetID = 5}, payload);
  ASSERT_EQ(packet.size(), 15u);
  packetHeader h = parseHeader(packet);
  EXPECT_EQ(h.length, 15);
  EXPECT_EQ(h.packetID, 5);
  EXPECT_EQ(Bytes(packet.begin() + 12, packet.end()), payload);
}

TEST(AtemProtocol, CoverageAcrossTheWrap) {
  struct Case {
    uint16_t ack, pkt;
    bool covered;
  };
  const Case cases[] = {
      {100, 100, true},         {100, 90, true},           {100, 110, false}, {5, 32760, true},
      {32760, 5, false},        {0, 32767, true},          {32767, 0, false}, {0, 0, true},
      {32767, 32767, true},     {100, 100 + 16384, false},  // exactly half ahead
      {100, 100 + 16385, true},                             // counts as before the wrap
      {16384, 0, false},        {16385, 0, false},         {16383, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPacketCoveredByACK(c.ack, c.pkt), c.covered) << c.ack << " " << c.pkt;
  }
}

TEST(AtemProtocol, NextPacketIDWraps) {
  EXPECT_EQ(nextPacketID(0), 1);
  EXPECT_EQ(nextPacketID(32766), 32767);
  EXPECT_EQ(nextPacketID(32767), 0);
}

std::vector<std::pair<std::string, Bytes>> Walk(const Bytes& payload) {
  std::vector<std::pair<std::string, Bytes>> blocks;
  parseCommands(payload, [&](std::string_view name, std::span<const uint8_t> data) {
    blocks.emplace_back(std::string(name), Bytes(data.begin(), data.end()));
  });
  return blocks;
}

TEST(AtemProtocol, WalksCommandBlocks) {
  Bytes payload;
  appendCommand(payload, "PrgI", Bytes{0, 0, 0, 5});
  appendCommand(payload, "InCm", {});
  appendCommand(payload, "TrPs", Bytes{0, 1, 2, 3, 4, 5});
  auto blocks = Walk(payload);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], (std::pair<std::string, Bytes>{"PrgI", {0, 0, 0, 5}}));
  EXPECT_EQ(blocks[1], (std::pair<std::string, Bytes>{"InCm", {}}));
  EXPECT_EQ(blocks[2], (std::pair<std::string, Bytes>{"TrPs", {0, 1, 2, 3, 4, 5}}));
}

TEST(AtemProtocol, WalkStopsAtBrokenBlocks) {
  Bytes good;
  appendCommand(good, "PrgI", Bytes{0, 0, 0, 5});

  Bytes tooShort = good;  // second block declares 4 bytes
  tooShort.insert(tooShort.end(), {0, 4, 0, 0, 'A', 'B', 'C', 'D'});
  EXPECT_EQ(Walk(tooShort).size(), 1u);

  Bytes pastEnd = good;  // second block runs one byte past the end
  appendCommand(pastEnd, "PrvI", Bytes{0, 0, 0, 6});
  pastEnd.pop_back();
  EXPECT_EQ(Walk(pastEnd).size(), 1u);

  Bytes tail = good;  // fewer than 8 bytes left over
  tail.insert(tail.end(), {0, 12, 0});
  EXPECT_EQ(Walk(tail).size(), 1u);

  EXPECT_TRUE(Walk({}).empty());
}

TEST(AtemProtocol, WalksRecordedDumpPacket) {
  // The first dump packet of a recorded small switcher: _ver comes first.
  Bytes payload = Hex(
      "000cffff5f7665720002001d003400005f70696e4154454d204d696e690000000010006e4d5072700030000000"
      "000000001049504d507270003100000d0000000020ffff5f746f70010e01010001000401000000000001000000"
      "000000010000000c00005f4d654300010000000c00005f6d706c14007270000c00005f46414306000047003c72"
      "705f46454300040000");
  std::vector<std::string> names;
  parseCommands(payload,
                [&](std::string_view name, std::span<const uint8_t>) { names.emplace_back(name); });
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "_ver");
  EXPECT_EQ(names[1], "_pin");
}

TEST(AtemProtocol, ReadNullTermString) {
  Bytes camera = {'C', 'a', 'm', 'e', 'r', 'a', ' ', '1', 0, 'x', 'y', 'z'};
  EXPECT_EQ(readNullTermString(camera, 20), "Camera 1");
  Bytes four = {'C', 'A', 'M', '1'};
  EXPECT_EQ(readNullTermString(four, 4), "CAM1");
  EXPECT_EQ(readNullTermString(four, 2), "CA");
  EXPECT_EQ(readNullTermString({}, 4), "");
}

TEST(AtemProtocol, DecodeHex) {
  EXPECT_EQ(decodeHex("00aBFf"), (Bytes{0x00, 0xAB, 0xFF}));
  EXPECT_FALSE(decodeHex("abc").has_value());
  EXPECT_FALSE(decodeHex("zz").has_value());
  EXPECT_EQ(decodeHex(""), Bytes{});
}

}  // namespace
}  // namespace cutledger::atem
