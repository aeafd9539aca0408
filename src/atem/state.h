#pragma once
// The client's picture of the switcher, folded together from the command
// blocks the switcher sends: topology, program/preview/transition per mix
// effect block, auxiliary routing, input names, tally flags and SuperSource
// boxes. Written by the connection's handlers on the network loop, read by
// the tally source.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cutledger::atem {

/// Counts the switcher reports about itself.
struct TopologyState {
  uint8_t MixEffects = 0;
  uint8_t Sources = 0;
  uint8_t Auxiliaries = 0;
  uint8_t DownstreamKeys = 0;
  uint8_t UpstreamKeys = 0;
  uint8_t SuperSources = 0;
  bool operator==(const TopologyState&) const = default;
};

/// Transition styles as the switcher numbers them.
inline constexpr uint8_t TransitionMix = 0;
inline constexpr uint8_t TransitionDip = 1;
inline constexpr uint8_t TransitionWipe = 2;
inline constexpr uint8_t TransitionDVE = 3;
inline constexpr uint8_t TransitionSting = 4;

/// One mix effect block.
struct MixEffectState {
  uint16_t ProgramInput = 0;
  /// A `PrgI` has named the program input. Entries that `_top` or another
  /// command creates first would otherwise report input 0 as on air.
  bool ProgramKnown = false;
  uint16_t PreviewInput = 0;
  bool InTransition = false;
  uint8_t TransitionFramesRemaining = 0;
  uint16_t TransitionPosition = 0;
  uint8_t TransitionStyle = 0;
  uint8_t NextTransitionStyle = 0;
  uint8_t NextTransitionSelection = 0;
  uint8_t TransitionMixRate = 0;
  bool operator==(const MixEffectState&) const = default;
};

/// Names of one input.
struct InputChannel {
  uint16_t ID = 0;
  std::string LongName;   ///< at most 20 bytes
  std::string ShortName;  ///< at most 4 bytes
  bool operator==(const InputChannel&) const = default;
};

/// Tally flags of one source.
struct TallyState {
  bool Program = false;
  bool Preview = false;
  bool operator==(const TallyState&) const = default;
};

/// One box of a SuperSource.
struct SuperSourceBox {
  bool Enabled = false;
  uint16_t Source = 0;
  bool operator==(const SuperSourceBox&) const = default;
};

/// The switcher's protocol version, from its first command.
struct ProtocolVersion {
  uint16_t Major = 0;
  uint16_t Minor = 0;
  auto operator<=>(const ProtocolVersion&) const = default;
};

/// Protocol from which `_top` carries the SuperSource count at byte 11.
inline constexpr ProtocolVersion topologyWithMultiviewers{2, 30};
/// Protocol from which `SSBP` names the SuperSource in its first byte.
inline constexpr ProtocolVersion superSourceIndexed{2, 28};

/// The first SuperSource's source number; the one with index k is 6000 + k.
inline constexpr uint16_t superSourceBase = 6000;

/// Everything the state holds, as a plain copyable record.
struct StateData {
  std::optional<ProtocolVersion> Version;  ///< empty until `_ver` arrives
  TopologyState Topology;
  std::vector<MixEffectState> MixEffects;  ///< index = ME index from 0; only grows
  std::map<uint16_t, uint16_t> Auxiliaries;
  std::map<uint16_t, InputChannel> Inputs;
  std::map<uint16_t, TallyState> Tallies;
  std::map<uint16_t, std::array<SuperSourceBox, 4>> SuperSources;
};

/// ME `me` counted from 1; null when not reported.
const MixEffectState* FindMixEffect(const StateData& data, int64_t me);
/// Sources of the enabled boxes of SuperSource `superSource`, in box order,
/// duplicates kept; empty when unknown or none enabled.
std::vector<uint16_t> SuperSourceSources(const StateData& data, uint16_t superSource);

/// The mirrored switcher state behind a reader/writer lock. Created with the
/// client and never cleared, so answers survive a lost session.
class State {
 public:
  /// Program input of ME `me` counted from 1; empty until a `PrgI` for it.
  std::optional<uint16_t> GetProgramInput(int64_t me) const;
  /// Preview input of ME `me` counted from 1; empty when not reported.
  std::optional<uint16_t> GetPreviewInput(int64_t me) const;
  /// Whether a transition runs on ME `me` counted from 1; false when unknown.
  bool IsInTransition(int64_t me) const;
  /// Sources of the enabled boxes of SuperSource `superSource` (e.g. 6000),
  /// in box order, duplicates kept; empty when unknown or none enabled.
  std::vector<uint16_t> GetSuperSourceSources(uint16_t superSource) const;
  /// A consistent copy of everything (for diagnostics and tests).
  StateData Snapshot() const;
  /// What `read` answers from the data under the read lock: several answers
  /// from one moment without copying everything.
  template <class Fn>
  auto Read(Fn&& read) const {
    std::shared_lock lock(mu);
    return read(std::as_const(data));
  }

 private:
  friend void applyCommand(State& state, std::string_view name, std::span<const uint8_t> data);
  friend void applyPayload(State& state, std::span<const uint8_t> payload);

  mutable std::shared_mutex mu;
  StateData data;
};

/// Whether `source` is a SuperSource input (6000 to 6099).
bool IsSuperSource(uint16_t source);

/// Folds one command block into `state` under its write lock. Unknown names
/// and commands shorter than their layout are ignored whole.
void applyCommand(State& state, std::string_view name, std::span<const uint8_t> data);

/// Folds every command block of one payload into `state` under one write
/// lock. A payload is one change of the switcher (a cut with its tally, the
/// end of a mix): a reader sees all of it or nothing of it, never a new
/// program input with the tally of the old one.
void applyPayload(State& state, std::span<const uint8_t> payload);

/// The same on a bare record, for callers that hold the lock themselves.
void applyCommandData(StateData& data, std::string_view name, std::span<const uint8_t> bytes);

}  // namespace cutledger::atem
