#include "tsl_encode.h"

#include <gtest/gtest.h>

#include "files.h"
#include "test_util.h"

namespace cutledger::sim {
namespace {

uint16_t LE(const atem::Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

TEST(SimTsl, StandardFramingReproducesARecordedMixer) {
  auto recorded = ReadFile(testing::FixturePath("tsl/uhs500-message.umd"));
  ASSERT_TRUE(recorded.has_value());
  atem::Bytes bytes(recorded->begin(), recorded->end());
  ASSERT_EQ(bytes.size(), 744u);
  // Take the recorded displays apart by the standard layout and build the
  // datagram again from them.
  std::vector<TslDisplay> displays;
  for (size_t at = 6; at + 6 <= bytes.size();) {
    size_t length = LE(bytes, at + 4);
    displays.push_back({LE(bytes, at), LE(bytes, at + 2),
                        std::string(bytes.begin() + static_cast<ptrdiff_t>(at + 6),
                                    bytes.begin() + static_cast<ptrdiff_t>(at + 6 + length))});
    at += 6 + length;
  }
  ASSERT_EQ(displays.size(), 41u);
  EXPECT_EQ(displays[0].index, 1);
  EXPECT_EQ(displays[0].control, tslTallyRed);
  EXPECT_EQ(EncodeTsl50Standard(displays), bytes);
}

TEST(SimTsl, CompactFramingAsTheListenerReadsIt) {
  std::vector<TslDisplay> displays = {{2, tslTallyRed, ""}, {7, tslTallyGreen << 2, "CAM 8"}};
  atem::Bytes bytes = EncodeTsl50(displays, 3);
  ASSERT_EQ(bytes.size(), 5u + 8 + 13);
  EXPECT_EQ(LE(bytes, 0), bytes.size());
  EXPECT_EQ(bytes[2] & 0xC0, 0);
  EXPECT_EQ(LE(bytes, 3), 3);
  // Message: length (counting itself), flags (control word and text), index, control, text.
  EXPECT_EQ(atem::Bytes(bytes.begin() + 5, bytes.begin() + 13),
            (atem::Bytes{8, 0, 3, 0, 2, 0, 1, 0}));
  EXPECT_EQ(LE(bytes, 13), 13);
  EXPECT_EQ(LE(bytes, 17), 7);
  EXPECT_EQ(LE(bytes, 19), tslTallyGreen << 2);
  EXPECT_EQ(std::string(bytes.begin() + 21, bytes.end()), "CAM 8");
}

TEST(SimTsl, Version31Messages) {
  std::vector<TslDisplay> displays = {
      {0, tslTallyRed | 3 << 6, "CAM 1"},
      {5, tslTallyGreen << 2, "A very long camera label"},
      {127, tslTallyRed, "skipped"},
  };
  atem::Bytes bytes = EncodeTsl31(displays);
  ASSERT_EQ(bytes.size(), 36u);
  EXPECT_EQ(bytes[0], 0x80);
  EXPECT_EQ(bytes[1], 0x31);  // tally 1 and full brightness
  EXPECT_EQ(std::string(bytes.begin() + 2, bytes.begin() + 18), "CAM 1           ");
  EXPECT_EQ(bytes[18], 0x85);
  EXPECT_EQ(bytes[19], 0x02);  // tally 2 (preview)
  EXPECT_EQ(std::string(bytes.begin() + 20, bytes.end()), "A very long came");
}

TEST(SimTsl, DleStuffing) {
  EXPECT_EQ(StuffDle(atem::Bytes{0x01, 0xFE, 0x02, 0xFE}),
            (atem::Bytes{0xFE, 0x02, 0x01, 0xFE, 0xFE, 0x02, 0xFE, 0xFE}));
  auto standard = EncodeTsl50Standard(std::vector<TslDisplay>{{0xFE, 0, "x"}});
  EXPECT_EQ(EncodeTsl(TslFormat::kV50Dle, std::vector<TslDisplay>{{0xFE, 0, "x"}}),
            StuffDle(standard));
}

TEST(SimTsl, FormatsByName) {
  EXPECT_EQ(ParseTslFormat("3.1").value(), TslFormat::kV31);
  EXPECT_EQ(ParseTslFormat("5.0").value(), TslFormat::kV50);
  EXPECT_EQ(ParseTslFormat("5.0-std").value(), TslFormat::kV50Standard);
  EXPECT_EQ(ParseTslFormat("5.0-dle").value(), TslFormat::kV50Dle);
  EXPECT_FALSE(ParseTslFormat("4.0").has_value());
}

TEST(SimTsl, TalliesFollowThePicture) {
  MixerState state{.program = 6000,
                   .preview = 3,
                   .inTransition = true,
                   .boxes = {Box{true, 1}, Box{false, 2}, Box{true, 9}}};
  auto displays = TallyDisplays(state, 4);
  ASSERT_EQ(displays.size(), 4u);
  const uint16_t red = 0xC0 | 0x15, green = 0xC0 | 0x08, off = 0xC0;
  EXPECT_EQ(displays[0].control, red);  // input 1, in a box
  EXPECT_EQ(displays[1].control, off);  // input 2, box disabled
  EXPECT_EQ(displays[2].control, red);  // input 3, mixing in
  EXPECT_EQ(displays[3].control, off);
  EXPECT_EQ(displays[2].text, "CAM 3");
  state.inTransition = false;
  EXPECT_EQ(TallyDisplays(state, 4)[2].control, green);
}

}  // namespace
}  // namespace cutledger::sim
