#include "tsl_sender.h"

#include <gtest/gtest.h>

#include "sources/source_tsl.h"

namespace cutledger::sim {
namespace {

// What the program's listener makes of what the sender puts on the wire.
TslTallyTable Listen(const std::vector<atem::Bytes>& datagrams) {
  TslTallyTable table;
  for (const atem::Bytes& datagram : datagrams) table.Apply(ParseTslDatagram(datagram).updates);
  return table;
}

const MixerState kCamera2OnAir{.program = 2, .preview = 1};

// A tally router: fixed blocks of 8 displays from address 16, brightness 0,
// centred labels. Its first datagram starts 0x90 0x00 (byte count 144 to a
// 5.0 reading) and a space; the listener must still read it as 3.1.
TEST(SimTslSender, RouterBlocksReachTheListener) {
  TslOptions options{.format = TslFormat::kV31,
                     .displays = 10,
                     .layout = {.firstAddress = 16, .brightness = 0, .centreLabels = true},
                     .block = 8};
  auto datagrams = TslDatagrams(options, MixerState{.program = 2, .preview = 3});
  ASSERT_EQ(datagrams.size(), 2u);  // 10 displays fill two blocks of 8
  for (const atem::Bytes& datagram : datagrams) EXPECT_EQ(datagram.size(), 8u * 18);
  EXPECT_EQ(datagrams[0][0], 0x90);
  EXPECT_EQ(datagrams[0][1], 0x00);
  EXPECT_EQ(std::string(datagrams[0].begin() + 2, datagrams[0].begin() + 18), "     CAM 1      ");
  EXPECT_EQ(ParseTslDatagram(datagrams[0]).format, tslFormat31);
  TslTallyTable table = Listen(datagrams);
  EXPECT_EQ(table.ProgramInput(), 18);  // address 17 is camera 18
  EXPECT_EQ(table.LiveSources(), std::vector<int64_t>{18});
}

// Address 126 on preview starts a 3.1 datagram with 0xFE 0x02, as DLE/STX does.
TEST(SimTslSender, PreviewOnAddress126ReachesTheListener) {
  TslOptions options{.format = TslFormat::kV31, .displays = 2, .layout = {.firstAddress = 125}};
  auto datagrams = TslDatagrams(options, MixerState{.program = 1, .preview = 2});
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(datagrams[0][18], 0xFE);
  EXPECT_EQ(datagrams[0][19], 0x02 | 0x30);  // preview tally and full brightness
  options.layout.firstAddress = 126;
  options.displays = 1;
  datagrams = TslDatagrams(options, MixerState{.program = 2, .preview = 1});
  ASSERT_EQ(datagrams[0][1], 0x02 | 0x30);
  options.layout.brightness = 0;
  datagrams = TslDatagrams(options, MixerState{.program = 2, .preview = 1});
  EXPECT_EQ(datagrams[0][0], 0xFE);
  EXPECT_EQ(datagrams[0][1], 0x02);
  TslDatagram read = ParseTslDatagram(datagrams[0]);
  EXPECT_EQ(read.format, tslFormat31);
  EXPECT_EQ(read.updates, (std::vector<TslTallyUpdate>{{.key = 126, .on = false}}));
}

// The broadcast index switches every tally off before the displays follow.
TEST(SimTslSender, BroadcastIndexLeadsTheState) {
  for (TslFormat format : {TslFormat::kV50Standard, TslFormat::kV50Dle}) {
    TslOptions options{.format = format, .displays = 4, .broadcast = true};
    auto datagrams = TslDatagrams(options, kCamera2OnAir);
    ASSERT_EQ(datagrams.size(), 1u);
    TslDatagram read = ParseTslDatagram(datagrams[0]);
    ASSERT_EQ(read.updates.size(), 5u);
    EXPECT_TRUE(read.updates[0].everyTally);
    EXPECT_FALSE(read.updates[0].on);
    TslTallyTable table;
    table.Apply(ParseTslDatagram(
                    TslDatagrams({.format = format, .displays = 4}, MixerState{.program = 3})[0])
                    .updates);
    table.Apply(read.updates);
    EXPECT_EQ(table.ProgramInput(), 2);
    EXPECT_EQ(table.LiveSources(), std::vector<int64_t>{2});
  }
}

}  // namespace
}  // namespace cutledger::sim
