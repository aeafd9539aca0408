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
    state.program = kSuperSourceInput;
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
    EXPECT_EQ(tally[kSuperSourceInput] & 1, 1) << c.model;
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

// Sources with the program flag in a tally block.
std::vector<uint16_t> ProgramTally(const Seen& seen) {
  std::vector<uint16_t> program;
  for (const auto& [source, flags] : seen.Tally()) {
    if (flags & 0x01) program.push_back(source);
  }
  return program;
}

// The model of the picture against the switchers' own account: the program
// flags each recorded dump carries are the visible set computed from the keys,
// downstream keys, SuperSource and cascade the same dump reports. Switchers
// also flag the mask generators of keys on air (4010 and on, 5010 and on for
// downstream keys), which are no pictures of their own and not modelled.
TEST(SimSwitcherImage, RecordedTallyIsTheVisiblePicture) {
  auto names = ListDumps(testing::DumpFixtures());
  ASSERT_TRUE(names.has_value());
  ASSERT_FALSE(names->empty());
  for (const std::string& name : *names) {
    SwitcherImage image = Load(name);
    Seen dump;
    for (const atem::Bytes& payload : image.Payloads()) dump.Read(payload);
    // Only the sources the tally lists can be compared.
    std::vector<uint16_t> listed;
    const atem::Bytes& tally = dump.blocks.at("TlSr").front();
    for (size_t i = 0; i < atem::readU16(tally, 0); ++i) {
      listed.push_back(atem::readU16(tally, 2 + 3 * i));
    }
    std::vector<uint16_t> visible = image.Picture().Visible();
    std::erase_if(visible, [&](uint16_t source) {
      return std::find(listed.begin(), listed.end(), source) == listed.end();
    });
    std::vector<uint16_t> flagged = ProgramTally(dump);
    std::erase_if(flagged, [](uint16_t source) { return source >= 4000 && source < 6000; });
    EXPECT_EQ(flagged, visible) << name << ": " << DescribePicture(image.Picture());
  }
}

TEST(SimSwitcherImage, KeysDownstreamKeysAndCascadeSendTheirBlocks) {
  SwitcherImage image = Load("2me-v8.1");
  MixerState state = image.Picture();
  // As recorded: program 1 under both downstream keys (13 to 16), ME 2 on 12.
  ASSERT_EQ(state.program, 1);
  ASSERT_EQ(state.me2Program, 12);
  ASSERT_EQ(state.keys.size(), 2u);
  ASSERT_EQ(state.downstreamKeys.size(), 2u);
  EXPECT_EQ(state.Visible(), (std::vector<uint16_t>{1, 13, 14, 15, 16}));

  state.downstreamKeys[0].onAir = false;
  state.downstreamKeys[1].onAir = false;
  Seen off;
  off.Read(image.Apply({ChangeKind::kDownstreamKey, 1}, state));
  EXPECT_EQ(off.order, (std::vector<std::string>{"DskS", "DskS", "TlSr"}));
  EXPECT_EQ(off.blocks["DskS"][1][0], 1);
  EXPECT_EQ(off.blocks["DskS"][1][1], 0);
  EXPECT_EQ(ProgramTally(off), (std::vector<uint16_t>{1}));

  // Key 2 is a luma key whose key signal (14) shows as well.
  state.keys[1].onAir = true;
  state.keys[1].fill = 3;
  Seen key;
  key.Read(image.Apply({ChangeKind::kKey, 1}, state));
  EXPECT_EQ(key.order, (std::vector<std::string>{"KeOn", "KeBP", "TlSr"}));
  EXPECT_EQ(key.blocks["KeOn"][0][1], 1);  // the second key of ME 1
  EXPECT_EQ(key.blocks["KeOn"][0][2], 1);  // on air
  EXPECT_EQ(atem::readU16(key.blocks["KeBP"][0], 6), 3);
  EXPECT_EQ(ProgramTally(key), (std::vector<uint16_t>{1, 3, 14}));

  state.me2Program = 5;
  Seen me2;
  me2.Read(image.Apply({ChangeKind::kMe2Program}, state));
  ASSERT_EQ(me2.order, (std::vector<std::string>{"PrgI", "TlSr"}));
  EXPECT_EQ(me2.blocks["PrgI"][0][0], 1);
  EXPECT_EQ(atem::readU16(me2.blocks["PrgI"][0], 2), 5);
  EXPECT_EQ(ProgramTally(me2), (std::vector<uint16_t>{1, 3, 14}));  // ME 2 is not on air

  state.program = kMixEffect2Program;
  Seen cascade;
  cascade.Read(image.Apply({ChangeKind::kCut}, state));
  EXPECT_EQ(cascade.order, (std::vector<std::string>{"PrgI", "TlSr"}));
  EXPECT_EQ(ProgramTally(cascade), (std::vector<uint16_t>{3, 5, 14, 10020}));

  // A client connecting now reads the same picture from the dump.
  Seen dump;
  for (const atem::Bytes& payload : image.Payloads()) dump.Read(payload);
  EXPECT_EQ(ProgramTally(dump), (std::vector<uint16_t>{3, 5, 14, 10020}));
  auto again = SwitcherImage::FromDump(Dump{"again", image.Payloads()});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Picture(), state);
}

}  // namespace
}  // namespace cutledger::sim
