#pragma once
// The show a tally-sim run plays: a list of steps, written one per line in a
// small text format (see ParseScript), or drawn at random.

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace cutledger::sim {

using Millis = std::chrono::milliseconds;

/// What one step of a show does.
enum class StepKind {
  kWait,     ///< pause for `duration`
  kCut,      ///< put `input` on program at once
  kPreview,  ///< put `input` on preview
  kMix,      ///< mix from program to `input` over `duration`
  kSsBox,    ///< set SuperSource box `box` to show `input`, `on` or off
  kKey,      ///< upstream key `box` of ME 1 shows `input`, `on` air or off
  kDsk,      ///< downstream key `box` shows `input`, `on` air or off
  kDskTie,   ///< downstream key `box` is tied to the next transition, `on` or off
  kMe2,      ///< put `input` on the program of ME 2 (seen where ME 1 shows 10020)
  kRestart,  ///< the mixer goes offline for `duration` and comes back
  kStall,    ///< the mixer freezes for `duration`: connections stay open, nothing moves
  kGarbage,  ///< the mixer sends malformed messages to every client
  kSync,     ///< wait (at most `duration`) until every client has all changes
  kLoss,     ///< from now on lose `percent` of the datagrams
  kLoop,     ///< start the script over
  kQuit,     ///< end the run
};

/// One step of a show.
struct Step {
  StepKind kind = StepKind::kWait;
  uint16_t input = 0;
  Millis duration{0};
  uint8_t box = 0;  ///< SuperSource box, key or downstream key, counted from 0
  bool on = false;
  double percent = 0;
  int line = 0;  ///< line in the script, 0 for generated steps

  bool operator==(const Step&) const = default;
};

/// Default length of a mix without a duration.
inline constexpr Millis kDefaultMixDuration{1000};
/// Default time a restarting mixer stays offline.
inline constexpr Millis kDefaultRestartDowntime{2000};
/// Default time a stalled mixer stays frozen: longer than a reader waits in
/// silence before it gives a connection up.
inline constexpr Millis kDefaultStallTime{7000};
/// Default longest wait of a sync step.
inline constexpr Millis kDefaultSyncTimeout{30000};

/// Parses a duration with unit: "500ms", "2s", "1.5s".
Result<Millis> ParseDuration(std::string_view text);

/// Parses a script. One step per line, words separated by blanks; "#" starts a
/// comment, blank lines are skipped:
///   wait DURATION | cut INPUT | preview INPUT | mix INPUT [DURATION]
///   ssbox BOX INPUT on|off | key KEY INPUT on|off | dsk DSK INPUT on|off
///   dsktie DSK on|off | me2 INPUT | restart [DURATION] | stall [DURATION]
///   garbage | sync [DURATION] | loss PERCENT | loop | quit
/// Boxes count from 0 as the protocol does, keys and downstream keys from 1 as
/// the switcher's panel labels them ("KEY 1", "DSK 1").
/// Errors name the line: "<name>:3: unknown step "jump"".
Result<std::vector<Step>> ParseScript(std::string_view text, std::string_view name);

/// The step as a script line ("mix 3 1000ms"), for messages.
std::string FormatStep(const Step& step);

/// What a random show may use.
struct RandomShow {
  std::vector<uint16_t> inputs;  ///< inputs to cut and mix to (at least one)
  bool superSource = false;      ///< SuperSource 6000 and its boxes may be used
  Millis meanInterval{3000};     ///< mean pause between two changes
};

/// The next change of a random show followed by its pause: two steps.
std::vector<Step> NextRandomSteps(const RandomShow& show, std::mt19937& rng);

}  // namespace cutledger::sim
