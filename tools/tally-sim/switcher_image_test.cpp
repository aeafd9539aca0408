#include "switcher_image.h"

#include <map>

#include <gtest/gtest.h>
#include "test_util.h"

namespace cutledger::sim {
namespace {

SwitcherImage Load(const std::string& model) {
  auto dump = LoadModel(testing::DumpFixtures(), model);
  EXPECT_TRUE(dump.has_value()) << model;
  auto image = SwitcherImage::FromDump(std::move(*dump));
  EXPECT_TRUE(image.has_value()) << model;
  return std::move(*image);
}

// What a client reads from payloads: the blocks it cares about, by name.
struct Seen {
  std::map<std::string, std::vector<atem::Bytes>> blocks;
  std::vector<std::string> order;

  void Read(std::span<const uint8_t> payload) {
    atem::parseCommands(payload, [&](std::string_view name, std::span<const uint8_t> data) {
      blocks[std::string(name)].emplace_back(data.begin(), data.end());
      order.emplace_back(name);
    });
  }
  // Program source of ME 0 from the last "PrgI".
  uint16_t Program() const { return atem::readU16(blocks.at("PrgI").back(), 2); }
  uint16_t Preview() const { return atem::readU16(blocks.at("PrvI").back(), 2); }
  // Tally flags by source from the last "TlSr".
  std::map<uint16_t, uint8_t> Tally() const {
    const atem::Bytes& data = blocks.at("TlSr").back();
    std::map<uint16_t, uint8_t> flags;
    for (size_t i = 0; i < atem::readU16(data, 0); ++i) {
      if (data[2 + 3 * i + 2] != 0) flags[atem::readU16(data, 2 + 3 * i)] = data[2 + 3 * i + 2];
    }
    return flags;
  }
};

TEST(SimSwitcherImage, ReadsThePictureOfTheDump) {
  SwitcherImage image = Load("mini-extreme-v8.6");
  EXPECT_EQ(image.ProtocolVersion(), 0x0002001Eu);
  EXPECT_TRUE(image.HasSuperSource());
  EXPECT_EQ(image.Picture().program, 1);
  EXPECT_EQ(image.Inputs().front(), 1);
  EXPECT_FALSE(Load("mini-v8.6").HasSuperSource());
  EXPECT_EQ(Load("2me4k-v8.4").Picture().program, 10020);
}

TEST(SimSwitcherImage, CutAnnouncesProgramAndTallyAndChangesTheDump) {
  SwitcherImage image = Load("mini-extreme-v8.6");
  MixerState state = image.Picture();
  state.program = 3;
  state.preview = 2;
  Seen change;
  change.Read(image.Apply({ChangeKind::kCut}, state));
  EXPECT_EQ(change.order, (std::vector<std::string>{"PrgI", "TlSr"}));
  EXPECT_EQ(change.Program(), 3);
  EXPECT_EQ(change.Tally(), (std::map<uint16_t, uint8_t>{{2, 0x02}, {3, 0x01}}));

  // A client connecting later gets the new picture in the dump.
  Seen dump;
  for (const atem::Bytes& payload : image.Payloads()) dump.Read(payload);
  EXPECT_EQ(dump.Program(), 3);
  EXPECT_EQ(dump.Preview(), 2);
  EXPECT_EQ(dump.Tally(), change.Tally());
  EXPECT_EQ(image.Picture(), state);
}

TEST(SimSwitcherImage, MixPhasesCarryTheirBlocks) {
  SwitcherImage image = Load("mini-extreme-v8.6");
  MixerState state = image.Picture();
  state.preview = 4;
  state.inTransition = true;
  state.framesRemaining = 25;
  Seen start;
  start.Read(image.Apply({ChangeKind::kMixStart}, state));
  EXPECT_EQ(start.order, (std::vector<std::string>{"PrvI", "TrPs", "TlSr"}));
  EXPECT_EQ(start.Preview(), 4);
  const atem::Bytes& position = start.blocks["TrPs"][0];
  EXPECT_EQ(position[0], 0);
  EXPECT_EQ(position[1], 1);
  EXPECT_EQ(position[2], 25);
  // During the mix both sources are on air.
  EXPECT_EQ(start.Tally(), (std::map<uint16_t, uint8_t>{{1, 0x01}, {4, 0x03}}));

  state.position = 5000;
  Seen step;
  step.Read(image.Apply({ChangeKind::kMixStep}, state));
  EXPECT_EQ(step.order, (std::vector<std::string>{"TrPs"}));
  EXPECT_EQ(atem::readU16(step.blocks["TrPs"][0], 4), 5000);

  state = MixerState{.program = 4, .preview = 1, .boxes = state.boxes};
  Seen end;
  end.Read(image.Apply({ChangeKind::kMixEnd}, state));
  EXPECT_EQ(end.order, (std::vector<std::string>{"PrgI", "TrPs", "PrvI", "TlSr"}));
  EXPECT_EQ(end.Program(), 4);
  EXPECT_EQ(end.Preview(), 1);
  EXPECT_EQ(end.blocks["TrPs"][0][1], 0);
  EXPECT_EQ(end.Tally(), (std::map<uint16_t, uint8_t>{{1, 0x02}, {4, 0x01}}));
}

TEST(SimSwitcherImage, SuperSourceBoxesInBothLayouts) {
  // Protocol 2.30 names the SuperSource first; 2.27 has only the box.
  struct Case {
    const char* model;
    size_t boxAt;
    size_t sourceAt;
  } cases[] = {{"mini-extreme-v8.6", 1, 4}, {"4me4k-v7.5.2", 0, 2}};
  for (const Case& c : cases) {
    SwitcherImage image = Load(c.model);
    ASSERT_TRUE(image.HasSuperSource()) << c.model;
    MixerState state = image.Picture();
    state.program = superSourceInput;
    state.boxes = {Box{true, 5}, Box{false, 0}, Box{true, 7}, Box{false, 0}};
    Seen change;
    change.Read(image.Apply({ChangeKind::kSuperSourceBox, 2}, state));
    ASSERT_EQ(change.order, (std::vector<std::string>{"SSBP", "TlSr"})) << c.model;
    const atem::Bytes& box = change.blocks["SSBP"][0];
    EXPECT_EQ(box[c.boxAt], 2) << c.model;
    EXPECT_EQ(box[c.boxAt + 1], 1) << c.model;
    EXPECT_EQ(atem::readU16(box, c.sourceAt), 7) << c.model;
    // Program tally for the SuperSource and the sources in its boxes.
    auto tally = change.Tally();
    EXPECT_EQ(tally[superSourceInput] & 1, 1) << c.model;
    EXPECT_EQ(tally[5] & 1, 1) << c.model;
    EXPECT_EQ(tally[7] & 1, 1) << c.model;

    Seen dump;
    for (const atem::Bytes& payload : image.Payloads()) dump.Read(payload);
    int enabled = 0;
    for (const atem::Bytes& data : dump.blocks["SSBP"]) {
      if (c.boxAt == 1 && data[0] != 0) continue;
      enabled += data[c.boxAt + 1];
    }
    EXPECT_EQ(enabled, 2) << c.model;
  }
}

}  // namespace
}  // namespace cutledger::sim
