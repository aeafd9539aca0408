#pragma once
// The emulated vision mixer's picture (program, preview, transition, the
// SuperSource boxes, upstream and downstream keys and a second mix effect
// block that can be cascaded into the first) and the show runner that changes it step by step in
// time. How a change reaches the network is the business of a Stage: the ATEM switcher emulation or
// the TSL sender.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script.h"

namespace cutledger::sim {

using Instant = std::chrono::steady_clock::time_point;

/// Source number of the first SuperSource, the only one the emulator changes.
inline constexpr uint16_t kSuperSourceInput = 6000;
/// Source number of mix effect block 2's program output.
inline constexpr uint16_t kMixEffect2Program = 10020;
/// Frames per second of the emulated mixer (for transition frame counts).
inline constexpr int kFramesPerSecond = 25;
/// How often a running mix reports its position.
inline constexpr Millis kMixStepInterval{100};
/// Transition positions run from 0 to this value.
inline constexpr uint16_t kTransitionPositionMax = 10000;

/// One SuperSource box.
struct Box {
  bool enabled = false;
  uint16_t source = 0;

  bool operator==(const Box&) const = default;
};

/// An upstream key of a mix effect block: on air or not over its program.
struct Key {
  bool onAir = false;
  uint16_t fill = 0;
  uint16_t cut = 0;   ///< the key signal, itself seen only with a luma key
  bool luma = false;  ///< the key type is luma

  bool operator==(const Key&) const = default;
};

/// A downstream key over the program output.
struct DownstreamKey {
  bool onAir = false;
  bool tie = false;           ///< goes on or off air with the next transition
  bool inTransition = false;  ///< mixing on or off air with a running transition
  uint16_t fill = 0;
  uint16_t cut = 0;

  bool operator==(const DownstreamKey&) const = default;
};

/// The art layer of SuperSource 6000: a background, or a keyed foreground.
struct Art {
  uint16_t fill = 0;
  uint16_t cut = 0;
  bool foreground = false;

  bool operator==(const Art&) const = default;
};

/// The picture of mix effect block 1, with what it shows of the rest.
struct MixerState {
  uint16_t program = 0;
  uint16_t preview = 0;
  bool inTransition = false;
  uint16_t position = 0;        ///< 0 to kTransitionPositionMax
  uint8_t framesRemaining = 0;  ///< frames left in the running transition
  std::array<Box, 4> boxes{};   ///< the boxes of SuperSource 6000
  std::vector<Key> keys;        ///< upstream keys of ME 1
  std::vector<DownstreamKey> downstreamKeys;
  std::optional<uint16_t> me2Program;  ///< program of ME 2, on switchers that have one
  std::vector<Key> me2Keys;            ///< upstream keys of ME 2
  std::optional<Art> art;              ///< SuperSource art, when the switcher reports it

  bool operator==(const MixerState&) const = default;

  /// The sources `input` stands for: the enabled boxes of SuperSource 6000
  /// (in box order, no repeats), else the input itself.
  std::vector<uint16_t> Resolve(uint16_t input) const;
  /// The inputs on air: the program's, plus the preview's during a transition;
  /// sorted, each once.
  std::vector<uint16_t> Live() const;
  /// Every source the program output shows, as the switcher's tally by source
  /// flags it: the program and, during a transition, the preview; on-air
  /// upstream keys; downstream keys on air or mixing; and what a SuperSource
  /// (boxes, art) or ME 2's program output among those shows in turn. The
  /// containers themselves (6000, 10020) are included; sorted, each once.
  std::vector<uint16_t> Visible() const;
};

/// What changed in the picture.
enum class ChangeKind {
  kCut,
  kPreview,
  kMixStart,
  kMixStep,
  kMixEnd,
  kSuperSourceBox,
  kKey,            ///< an upstream key of ME 1 went on or off air or changed source
  kDownstreamKey,  ///< a downstream key went on or off air, changed source or tie
  kMe2Program,     ///< the program of ME 2 changed
};

/// One change of the picture (`box` for SuperSourceBox). Keys and downstream
/// keys that a change moves along (a tied key on a cut) go with it.
struct Change {
  ChangeKind kind = ChangeKind::kCut;
  uint8_t box = 0;
};

/// Where changes go: the network side of an emulated mixer.
class Stage {
 public:
  virtual ~Stage() = default;
  /// The picture changed by `change`; `state` is the picture afterwards.
  virtual void Show(const Change& change, const MixerState& state, Instant now) = 0;
  /// The mixer goes offline now and comes back at `backAt` with the same picture.
  virtual void Restart(Instant now, Instant backAt) = 0;
  /// Whether every connected client has received every change.
  virtual bool Synced() const = 0;
  /// Whether the mixer has a SuperSource.
  virtual bool HasSuperSource() const = 0;
  /// From now on loses `percent` of the datagrams on the link.
  virtual void SetLoss(double percent) = 0;
  /// The mixer freezes until `until`: it keeps its connections but reads,
  /// answers and accepts nothing. False where the stage cannot stall.
  virtual bool Stall(Instant now, Instant until) {
    (void)now;
    (void)until;
    return false;
  }
  /// Sends malformed messages to every client. False where the stage has none.
  virtual bool SendGarbage(Instant now) {
    (void)now;
    return false;
  }
};

/// Prints one line per event on a stream, prefixed with the seconds since start.
class Events {
 public:
  /// Lines go to `out`; with nullptr they are kept in `Lines` (for tests).
  Events(std::FILE* out, Instant start) : out_(out), start_(start) {}
  /// Prints "<seconds> <text>".
  void Print(Instant now, std::string_view text);
  /// The lines kept when there is no stream.
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::FILE* out_;
  Instant start_;
  std::vector<std::string> lines_;
};

/// "program=2 preview=1 live=2 visible=2": the picture as event lines show it.
std::string DescribePicture(const MixerState& state);

/// How the reader on the other end learns the program input.
enum class ProgramRule {
  kSwitcher,     ///< the switcher reports it
  kNewestTally,  ///< the tally that came on last (a TSL listener)
  kScene,        ///< the program scene, a mix's target from its start (OBS; vMix's
                 ///< active input)
};

/// Which inputs the reader on the other end takes as on air.
enum class OnAirRule {
  kProgram,  ///< the program input, SuperSource boxes and a mix's incoming input (Live)
  kVisible,  ///< everything the program output shows (Visible)
};

/// What the counting assumes of the reader on the other end.
struct CountRules {
  ProgramRule program = ProgramRule::kSwitcher;
  uint16_t lastCamera = 999;  ///< inputs 1 to lastCamera are cameras
  OnAirRule onAir = OnAirRule::kProgram;
};

/// Counts cuts the way a tally reader that has every input from 1 to
/// `lastCamera` as a camera does: a cut when the program input changes or a
/// camera comes on air without it, and a cut for each camera that comes on
/// air. Black, colour bars, media players and the like are no cameras. With
/// NewestTally the program input is the camera that came on air last (the
/// highest number among several at once), which stays so while it is on air;
/// when it leaves and others stay, any of them may follow, here the lowest.
class CutCounter {
 public:
  explicit CutCounter(const MixerState& initial, CountRules rules = {});
  /// Takes in the picture after a change.
  void See(const MixerState& state);
  /// Cuts so far.
  int64_t Total() const { return total_; }
  /// "total=3 1=1 2=2": the cuts and, per input, how often it came on air.
  std::string Describe() const;

 private:
  std::vector<uint16_t> liveCameras(const MixerState& state) const;

  CountRules rules_;
  uint16_t program_;
  std::vector<uint16_t> live_;
  int64_t total_ = 0;
  std::map<uint16_t, int64_t> perInput_;
};

/// Supplies the steps of a show, one at a time; nullopt ends the show.
using StepSource = std::function<std::optional<Step>()>;

/// A StepSource that walks `steps`, starting over at a loop step.
StepSource ScriptSteps(std::vector<Step> steps);

/// Plays a show on a stage: call Advance regularly (every few milliseconds).
class Runner {
 public:
  Runner(StepSource steps, MixerState initial, Events& events, CountRules rules = {});

  /// Runs everything that is due at `now`. Returns false once the show is over
  /// (the steps ran out or a quit step came).
  bool Advance(Instant now, Stage& stage);
  /// The current picture.
  const MixerState& Picture() const { return state_; }
  /// Whether a quit step ended the show.
  bool QuitRequested() const { return quit_; }
  /// The cuts the show has made so far.
  const CutCounter& Cuts() const { return cuts_; }

 private:
  struct runningMix {
    uint16_t target = 0;
    Instant start;
    Instant end;
    Instant nextStep;
  };

  void start(const Step& step, Instant now, Stage& stage);
  void advanceMix(Instant now, Stage& stage);
  void keyStep(const Step& step, Instant now, Stage& stage);
  void show(const Change& change, Instant now, Stage& stage, std::string_view what);

  StepSource steps_;
  MixerState state_;
  Events& events_;
  std::optional<Instant> resumeAt_;   // a wait or restart is running
  std::optional<Instant> syncUntil_;  // a sync is running
  std::optional<runningMix> mix_;
  CutCounter cuts_;
  bool restarting_ = false;
  bool ended_ = false;
  bool quit_ = false;
};

}  // namespace cutledger::sim
