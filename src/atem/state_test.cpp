#include "atem/state.h"

#include <map>

#include <gtest/gtest.h>

#include "atem/fixtures_test.h"
#include "atem/protocol.h"

namespace cutledger::atem {
namespace {

void Apply(State& state, std::string_view name, Bytes data) { applyCommand(state, name, data); }

Bytes Ver(uint16_t major, uint16_t minor) {
  return {static_cast<uint8_t>(major >> 8), static_cast<uint8_t>(major),
          static_cast<uint8_t>(minor >> 8), static_cast<uint8_t>(minor)};
}

TEST(AtemState, EmptyStateAnswersNothing) {
  State state;
  EXPECT_EQ(state.GetProgramInput(1), std::nullopt);
  EXPECT_EQ(state.GetPreviewInput(1), std::nullopt);
  EXPECT_FALSE(state.IsInTransition(1));
  EXPECT_TRUE(state.GetSuperSourceSources(6000).empty());
  EXPECT_EQ(state.GetProgramInput(0), std::nullopt);
  EXPECT_EQ(state.GetProgramInput(-1), std::nullopt);
}

TEST(AtemState, ProgramInputGrowsMixEffects) {
  State state;
  Apply(state, "PrgI", {0x01, 0x00, 0x00, 0x05});
  EXPECT_EQ(state.GetProgramInput(2), 5);
  EXPECT_EQ(state.GetProgramInput(1), std::nullopt);  // created, but never named
  EXPECT_EQ(state.Snapshot().MixEffects.size(), 2u);
  EXPECT_EQ(state.GetProgramInput(3), std::nullopt);
  Apply(state, "PrgI", {0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(state.GetProgramInput(1), 0);  // input 0 (black) once it is named
  Apply(state, "PrvI", {0x00, 0xFF, 0x0B, 0xC2});
  EXPECT_EQ(state.GetPreviewInput(1), 3010);
}

TEST(AtemState, ShortOrUnknownCommandsChangeNothing) {
  struct Case {
    std::string name;
    Bytes data;
  };
  const Case cases[] = {
      {"PrgI", {0, 0, 5}},
      {"PrvI", {0, 0, 5}},
      {"TrPs", {0, 1, 0, 0, 0}},
      {"TrSS", {0, 1, 0, 1}},
      {"TMxP", {0}},
      {"AuxS", {0, 0, 1}},
      {"TlSr", {0}},
      {"InPr", Bytes(31, 'a')},
      {"SSBP", {0, 0, 1, 0, 0}},
      {"_top", Bytes(10, 1)},
      {"_ver", {0, 2, 0}},
      {"prgi", {0, 0, 0, 5}},
      {"PrgIx", {0, 0, 0, 5}},
      {std::string("PrgI\0", 5), {0, 0, 0, 5}},
      {"InCm", {1, 2, 3, 4, 5, 6}},
      {"XXXX", Bytes(40, 1)},
  };
  for (const Case& c : cases) {
    State state;
    Apply(state, c.name, c.data);
    StateData data = state.Snapshot();
    EXPECT_TRUE(data.MixEffects.empty()) << c.name;
    EXPECT_TRUE(data.Auxiliaries.empty() && data.Inputs.empty() && data.Tallies.empty() &&
                data.SuperSources.empty())
        << c.name;
    EXPECT_EQ(data.Topology, TopologyState{}) << c.name;
    EXPECT_FALSE(data.Version.has_value()) << c.name;
  }
}

TEST(AtemState, TopologyBeforeAndAfterMultiviewerLayout) {
  //            ME  src DSK aux ..........................  byte10 byte11
  Bytes top = {2, 0x25, 2, 6, 0, 2, 1, 4, 1, 1, 3, 7};
  {
    State state;  // no _ver: newest layout, count at byte 11
    Apply(state, "_top", top);
    EXPECT_EQ(state.Snapshot().Topology, (TopologyState{.MixEffects = 2,
                                                        .Sources = 0x25,
                                                        .Auxiliaries = 6,
                                                        .DownstreamKeys = 2,
                                                        .UpstreamKeys = 0,
                                                        .SuperSources = 7}));
    EXPECT_EQ(state.GetProgramInput(2), std::nullopt);  // known only after its PrgI
    Apply(state, "PrgI", {1, 0, 0, 4});
    EXPECT_EQ(state.GetProgramInput(2), 4);
  }
  {
    State state;
    Apply(state, "_ver", Ver(2, 29));
    Apply(state, "_top", top);
    EXPECT_EQ(state.Snapshot().Topology.SuperSources, 3);
    Apply(state, "_top", Bytes(top.begin(), top.begin() + 11));  // 11 bytes suffice
    EXPECT_EQ(state.Snapshot().Version, (ProtocolVersion{2, 29}));
  }
  {
    State state;  // 2.30 needs byte 11
    Apply(state, "_ver", Ver(2, 30));
    Apply(state, "_top", Bytes(top.begin(), top.begin() + 11));
    EXPECT_EQ(state.Snapshot().Topology, TopologyState{});
  }
}

TEST(AtemState, TransitionFields) {
  State state;
  Apply(state, "TrPs", {0, 1, 25, 0xAA, 0x12, 0x34});
  Apply(state, "TrSS", {0, TransitionWipe, 0xEE, TransitionDip, 3});
  Apply(state, "TMxP", {0, 30});
  EXPECT_TRUE(state.IsInTransition(1));
  MixEffectState me = state.Snapshot().MixEffects.at(0);
  EXPECT_EQ(me.TransitionFramesRemaining, 25);
  EXPECT_EQ(me.TransitionPosition, 0x1234);
  EXPECT_EQ(me.TransitionStyle, TransitionWipe);
  EXPECT_EQ(me.NextTransitionStyle, TransitionDip);
  EXPECT_EQ(me.NextTransitionSelection, 3);
  EXPECT_EQ(me.TransitionMixRate, 30);
  Apply(state, "TrPs", {0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(state.IsInTransition(1));
}

TEST(AtemState, AuxAndTally) {
  State state;
  Apply(state, "AuxS", {2, 0, 0x03, 0xE8});
  EXPECT_EQ(state.Snapshot().Auxiliaries, (std::map<uint16_t, uint16_t>{{2, 1000}}));

  Apply(state, "TlSr", {0, 2, 0, 1, 0x01, 0, 2, 0x02});
  std::map<uint16_t, TallyState> want = {{1, {.Program = true}}, {2, {.Preview = true}}};
  EXPECT_EQ(state.Snapshot().Tallies, want);
  Apply(state, "TlSr", {0, 5, 0, 3, 0x03, 0, 4});  // count beyond the data
  EXPECT_EQ(state.Snapshot().Tallies,
            (std::map<uint16_t, TallyState>{{3, {.Program = true, .Preview = true}}}));
  Apply(state, "TlSr", {0, 0});
  EXPECT_TRUE(state.Snapshot().Tallies.empty());
}

TEST(AtemState, InputProperties) {
  State state;
  Bytes data(36, 0);
  data[1] = 1;
  std::string longName = "ABCDEFGHIJKLMNOPQRST";  // all 20 bytes used
  std::copy(longName.begin(), longName.end(), data.begin() + 2);
  std::string shortName = "CAM1";
  std::copy(shortName.begin(), shortName.end(), data.begin() + 22);
  data[26] = 'X';  // beyond the short name
  Apply(state, "InPr", data);
  EXPECT_EQ(state.Snapshot().Inputs.at(1), (InputChannel{1, longName, "CAM1"}));

  Bytes camera(32, 0);
  camera[1] = 1;
  std::string name = "Camera 1";
  std::copy(name.begin(), name.end(), camera.begin() + 2);
  camera[22] = 'C';
  Apply(state, "InPr", camera);
  EXPECT_EQ(state.Snapshot().Inputs.at(1), (InputChannel{1, "Camera 1", "C"}));
}

TEST(AtemState, SuperSourceBoxes) {
  State state;
  Apply(state, "SSBP", {0, 2, 1, 0, 0, 3});
  Apply(state, "SSBP", {0, 0, 1, 0, 0, 1});
  EXPECT_EQ(state.GetSuperSourceSources(6000), (std::vector<uint16_t>{1, 3}));
  Apply(state, "SSBP", {0, 0, 0, 0, 0, 1});
  EXPECT_EQ(state.GetSuperSourceSources(6000), (std::vector<uint16_t>{3}));
  Apply(state, "SSBP", {0, 4, 1, 0, 0, 9});
  EXPECT_EQ(state.GetSuperSourceSources(6000), (std::vector<uint16_t>{3}));
  EXPECT_TRUE(state.GetSuperSourceSources(6001).empty());
  Apply(state, "SSBP", {1, 3, 1, 0, 0, 3});
  Apply(state, "SSBP", {1, 1, 1, 0, 0, 3});
  EXPECT_EQ(state.GetSuperSourceSources(6001), (std::vector<uint16_t>{3, 3}));
}

TEST(AtemState, SuperSourceBoxesOfOldProtocol) {
  State state;
  Apply(state, "_ver", Ver(2, 27));
  // box 1, enabled, source 5; then box 3 enabled, source 0x0102
  Apply(state, "SSBP", {1, 1, 0, 5, 0xFC, 0xE0});
  Apply(state, "SSBP", {3, 1, 1, 2});
  EXPECT_EQ(state.GetSuperSourceSources(6000), (std::vector<uint16_t>{5, 0x0102}));
  EXPECT_EQ(state.Snapshot().SuperSources.size(), 1u);
  Apply(state, "SSBP", {4, 1, 0, 7});  // no box 4
  EXPECT_EQ(state.GetSuperSourceSources(6000), (std::vector<uint16_t>{5, 0x0102}));
}

TEST(AtemState, IsSuperSource) {
  EXPECT_TRUE(IsSuperSource(6000));
  EXPECT_TRUE(IsSuperSource(6099));
  EXPECT_FALSE(IsSuperSource(5999));
  EXPECT_FALSE(IsSuperSource(6100));
  EXPECT_FALSE(IsSuperSource(0));
}

// Every recorded dump folds into a whole state: version, topology, an entry
// per mix effect block, input names.
TEST(AtemState, ReplaysEveryRecordedDump) {
  auto files = testing::DumpFiles();
  ASSERT_EQ(files.size(), 27u);
  for (const auto& file : files) {
    State state;
    for (const Bytes& payload : testing::LoadDump(file)) {
      parseCommands(payload, [&](std::string_view name, std::span<const uint8_t> data) {
        applyCommand(state, name, data);
      });
    }
    SCOPED_TRACE(file.filename().string());
    StateData data = state.Snapshot();
    EXPECT_TRUE(data.Version.has_value());
    EXPECT_GE(data.Topology.MixEffects, 1);
    EXPECT_EQ(data.MixEffects.size(), data.Topology.MixEffects);
    EXPECT_TRUE(state.GetProgramInput(1).has_value());
    EXPECT_FALSE(state.GetProgramInput(data.Topology.MixEffects + 1).has_value());
    EXPECT_FALSE(data.Inputs.empty());
  }
}

// A client that reads the state between the dump's packets (a lossy link
// stretches the dump out) must never see a program input the switcher did not
// send: before each ME's PrgI it is unknown, after it the dump's value.
TEST(AtemState, DumpReadPacketByPacketShowsOnlyReportedPrograms) {
  for (const char* name : {"2me-v8.1.data", "4me4k-v8.2.data", "constellation-v8.0.2.data"}) {
    SCOPED_TRACE(name);
    State state;
    std::map<int, uint16_t> reported;
    size_t mixEffects = 0;
    for (const Bytes& payload : testing::LoadDump(testing::AtemFixtures() / "dumps" / name)) {
      parseCommands(payload, [&](std::string_view command, std::span<const uint8_t> data) {
        if (command == "PrgI") reported[data[0]] = readU16(data, 2);
        applyCommand(state, command, data);
      });
      mixEffects = std::max(mixEffects, state.Snapshot().MixEffects.size());
      for (int me = 0; me < static_cast<int>(mixEffects); ++me) {
        auto program = state.GetProgramInput(me + 1);
        if (reported.contains(me)) {
          EXPECT_EQ(program, reported[me]) << "ME " << me;
        } else {
          EXPECT_EQ(program, std::nullopt) << "ME " << me;
        }
      }
    }
    EXPECT_GE(mixEffects, 2u);
    EXPECT_EQ(reported.size(), mixEffects);
  }
}

StateData ReplayDump(const std::string& name) {
  State state;
  for (const Bytes& payload : testing::LoadDump(testing::AtemFixtures() / "dumps" / name)) {
    parseCommands(payload, [&](std::string_view command, std::span<const uint8_t> data) {
      applyCommand(state, command, data);
    });
  }
  return state.Snapshot();
}

// The program input of each mix effect block as the recorded switchers
// showed it (read off the recordings by hand): SuperSource, colour bars,
// inputs beyond 255 and blocks on input 0 included.
TEST(AtemState, RecordedProgramInputs) {
  struct Case {
    std::string dump;
    std::vector<uint16_t> programs;  // ME 1, ME 2, ...
  };
  const Case cases[] = {
      {"1me-v8.1.data", {3}},
      {"2me-v8.1.data", {1, 12}},
      {"2me4k-v8.4.data", {10020, 2}},
      {"4me4k-v8.2.data", {1, 16, 1, 1}},
      {"constellation-2me-hd-v8.7.0.data", {6000, 2001}},
      {"constellation-v8.0.2.data", {2001, 0, 0, 2001}},
      {"constellation-4me-4k-v9.1.data", {3010, 1, 1, 1}},
      {"mini-extreme-iso-g2-v10.1.1.data", {7}},
      {"tvshd-v8.2.0.data", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    StateData data = ReplayDump(c.dump);
    std::vector<uint16_t> programs;
    for (const MixEffectState& me : data.MixEffects) programs.push_back(me.ProgramInput);
    EXPECT_EQ(programs, c.programs);
  }
}

TEST(AtemState, RecordedSuperSourceLayouts) {
  using Boxes = std::array<SuperSourceBox, 4>;
  // Protocol 2.27: one SuperSource, all four boxes on black, none elsewhere.
  StateData old = ReplayDump("4me4k-v7.5.2.data");
  EXPECT_EQ(old.Version, (ProtocolVersion{2, 27}));
  ASSERT_EQ(old.SuperSources.size(), 1u);
  Boxes black = {{{true, 0}, {true, 0}, {true, 0}, {true, 0}}};
  EXPECT_EQ(old.SuperSources.at(6000), black);

  StateData v84 = ReplayDump("2me4k-v8.4.data");
  EXPECT_EQ(v84.SuperSources.at(6000),
            (Boxes{{{false, 10020}, {true, 10020}, {true, 8}, {false, 9}}}));

  StateData constellation = ReplayDump("constellation-v8.0.2.data");
  EXPECT_EQ(constellation.Version, (ProtocolVersion{2, 29}));
  EXPECT_EQ(constellation.Topology.SuperSources, 2);
  EXPECT_EQ(constellation.SuperSources.at(6000),
            (Boxes{{{true, 1000}, {true, 1000}, {false, 0}, {false, 0}}}));
  EXPECT_EQ(constellation.SuperSources.at(6001), Boxes{});

  StateData newer = ReplayDump("constellation-4me-4k-v9.1.data");
  EXPECT_EQ(newer.Topology.SuperSources, 2);  // byte 11 from 2.30 on
  EXPECT_EQ(newer.Topology.MixEffects, 4);
  EXPECT_EQ(ReplayDump("2me4k-v8.4.data").Topology.SuperSources, 1);
}

}  // namespace
}  // namespace cutledger::atem
