/*
 * Models the switcher picture that a show changes, and counts the cuts a tally reader would see.
 * MixerState answers which inputs are on air: program plus a mixing preview (Live), or everything
 * the output shows through keys, SuperSource and ME 2 (Visible). A Runner pulls steps from a
 * StepSource and changes its state. It hands each change to the Stage, lets its CutCounter compare
 * the result with the last picture, and prints an Events line. The serving loop must call Advance
 * again and again with the current time; a false return means the show is over.
 */
#include "mixer.h"

#include <algorithm>

#include <fmt/format.h>

namespace cutledger::sim {
namespace {

bool contains(const std::vector<uint16_t>& list, uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string joined(const std::vector<uint16_t>& inputs) {
  return inputs.empty() ? std::string("-") : fmt::format("{}", fmt::join(inputs, ","));
}

// Tied downstream keys go along with a transition of ME 1: they mix while it
// runs and change sides when it ends (at once for a cut).
void moveTiedKeys(MixerState& state, bool ended) {
  for (DownstreamKey& key : state.downstreamKeys) {
    if (!key.tie) continue;
    key.inTransition = !ended;
    if (ended) key.onAir = !key.onAir;
  }
}

}  // namespace

std::vector<uint16_t> MixerState::Resolve(uint16_t input) const {
  // SuperSource stands for the distinct sources of its enabled boxes in box order, which is empty
  // when every box is off.
  if (input != kSuperSourceInput) return {input};
  std::vector<uint16_t> sources;
  for (const Box& box : boxes) {
    if (box.enabled && std::find(sources.begin(), sources.end(), box.source) == sources.end()) {
      sources.push_back(box.source);
    }
  }
  return sources;
}

std::vector<uint16_t> MixerState::Live() const {
  std::vector<uint16_t> live = Resolve(program);
  // During a transition the preview is on air too. The result is sorted and deduplicated, so a
  // SuperSource box showing the program input lists it only once.
  if (inTransition) {
    for (uint16_t source : Resolve(preview)) live.push_back(source);
  }
  std::sort(live.begin(), live.end());
  live.erase(std::unique(live.begin(), live.end()), live.end());
  return live;
}

std::vector<uint16_t> MixerState::Visible() const {
  std::vector<uint16_t> seen;
  auto add = [&seen](uint16_t input) {
    if (!contains(seen, input)) seen.push_back(input);
  };
  auto addKeys = [&add](const std::vector<Key>& list) {
    for (const Key& key : list) {
      if (!key.onAir) continue;
      add(key.fill);
      // A key's cut source counts only for a luma key, while a downstream key adds both fill and
      // cut, also while it is mixing off air.
      if (key.luma) add(key.cut);
    }
  };
  add(program);
  if (inTransition) add(preview);
  addKeys(keys);
  for (const DownstreamKey& key : downstreamKeys) {
    if (!key.onAir && !key.inTransition) continue;
    add(key.fill);
    add(key.cut);
  }
  // A SuperSource or a cascaded ME shows more sources, which may hold the
  // other in turn: walk the list as it grows.
  for (size_t i = 0; i < seen.size(); ++i) {
    // The walk is indexed rather than iterated because add may grow seen, and the deduplication in
    // add keeps it finite even when two sources show each other.
    if (seen[i] == kSuperSourceInput) {
      for (const Box& box : boxes) {
        if (box.enabled) add(box.source);
      }
      if (art) {
        add(art->fill);
        if (art->foreground) add(art->cut);
      }
    } else if (seen[i] == kMixEffect2Program && me2Program) {
      add(*me2Program);
      addKeys(me2Keys);
    }
  }
  std::sort(seen.begin(), seen.end());
  return seen;
}

void Events::Print(Instant now, std::string_view text) {
  // Lines start with the seconds since start to the millisecond, so a cut 1.5 s in prints as
  // "1.500 cut ...".
  double seconds = std::chrono::duration<double>(now - start_).count();
  std::string line = fmt::format("{:.3f} {}", seconds, text);
  if (out_ == nullptr) {
    lines_.push_back(std::move(line));
    return;
  }
  fmt::print(out_, "{}\n", line);
  std::fflush(out_);
}

std::string DescribePicture(const MixerState& state) {
  return fmt::format("program={} preview={} live={} visible={}", state.program, state.preview,
                     joined(state.Live()), joined(state.Visible()));
}

// The counter starts from the initial picture without counting it, so what is on air at the start
// is not a cut.
CutCounter::CutCounter(const MixerState& initial, CountRules rules)
    : rules_(rules), program_(initial.program), live_(liveCameras(initial)) {}

std::vector<uint16_t> CutCounter::liveCameras(const MixerState& state) const {
  std::vector<uint16_t> live = rules_.onAir == OnAirRule::kVisible ? state.Visible() : state.Live();
  // Only inputs 1 to lastCamera are cameras; 0 and numbered sources above the limit never count.
  std::erase_if(live, [this](uint16_t input) { return input < 1 || input > rules_.lastCamera; });
  return live;
}

void CutCounter::See(const MixerState& state) {
  std::vector<uint16_t> live = liveCameras(state);
  std::vector<uint16_t> entered;
  for (uint16_t input : live) {
    if (std::find(live_.begin(), live_.end(), input) == live_.end()) entered.push_back(input);
  }
  uint16_t program = state.program;
  if (rules_.program == ProgramRule::kScene && state.inTransition) program = state.preview;
  if (rules_.program == ProgramRule::kNewestTally) {
    // Nothing on air: the reader knows no program and counts nothing.
    if (live.empty()) return;
    // Under kNewestTally, a newly entered camera becomes program, the highest one when several
    // enter, since live is sorted. Otherwise the old program stays while it is live, or else the
    // lowest live camera takes over. After an empty picture the early return keeps live_ and
    // program_ from before it.
    program = !entered.empty()                                              ? entered.back()
              : std::find(live.begin(), live.end(), program_) != live.end() ? program_
                                                                            : live.front();
  }
  for (uint16_t input : entered) ++perInput_[input];
  // A cut is a program change or any camera entering, counted once per See. Under kScene, starting
  // from live {1}: a mix to 2 enters 2 and moves program to 2, which is one cut. The mix end
  // enters nothing and keeps program 2, which is no cut.
  if (program != program_ || !entered.empty()) ++total_;
  program_ = program;
  live_ = std::move(live);
}

std::string CutCounter::Describe() const {
  std::string text = fmt::format("total={}", total_);
  // Gives for example "total=3 2=2 3=1": the total, then how many times each input entered.
  for (const auto& [input, count] : perInput_) text += fmt::format(" {}={}", input, count);
  return text;
}

StepSource ScriptSteps(std::vector<Step> steps) {
  size_t next = 0;
  // next lives in the mutable lambda, so each call continues where the last one stopped; once past
  // the end, every call returns nullopt.
  return [steps = std::move(steps), next]() mutable -> std::optional<Step> {
    // A loop step restarts the script; a script of nothing but loops ends.
    for (size_t guard = 0; guard <= steps.size(); ++guard) {
      if (next >= steps.size()) return std::nullopt;
      const Step& step = steps[next++];
      // A loop step rewinds to the first step and the search continues. With "cut 2, loop", the
      // call after the cut reads loop, rewinds and returns cut 2 again.
      if (step.kind != StepKind::kLoop) return step;
      next = 0;
    }
    return std::nullopt;
  };
}

Runner::Runner(StepSource steps, MixerState initial, Events& events, CountRules rules)
    : steps_(std::move(steps)), state_(initial), events_(events), cuts_(initial, rules) {}

bool Runner::Advance(Instant now, Stage& stage) {
  // Bounded so that a script without pauses cannot stall its caller.
  for (int budget = 0; budget < 1000; ++budget) {
    // Each pass clears one blocker in order: a running mix, then a wait or restart pause, then a
    // sync wait. Only then does it take the next step. True means something is still pending.
    // Instant steps such as cuts run back to back within one call, up to 1000 of them.
    if (ended_) return false;
    if (mix_) {
      advanceMix(now, stage);
      if (mix_) return true;
    }
    if (resumeAt_) {
      if (now < *resumeAt_) return true;
      resumeAt_.reset();
      // When a restart or stall pause runs out it prints online; a plain wait does not.
      if (restarting_) {
        restarting_ = false;
        events_.Print(now, "online");
      }
    }
    if (syncUntil_) {
      // A sync step waits until the stage reports Synced or its deadline passes, and prints which
      // came first.
      if (stage.Synced()) {
        events_.Print(now, "synced");
      } else if (now >= *syncUntil_) {
        events_.Print(now, "sync-timeout");
      } else {
        return true;
      }
      syncUntil_.reset();
    }
    std::optional<Step> step = steps_();
    if (!step) {
      ended_ = true;
      events_.Print(now, "show-end counts " + cuts_.Describe());
      return false;
    }
    start(*step, now, stage);
  }
  return !ended_;
}

void Runner::show(const Change& change, Instant now, Stage& stage, std::string_view what) {
  // The stage is told first and the counter then sees the new state, so the printed cuts= already
  // includes this change. Empty text, as for mix steps, prints nothing.
  stage.Show(change, state_, now);
  cuts_.See(state_);
  if (!what.empty()) {
    events_.Print(now, fmt::format("{} {} cuts={}", what, DescribePicture(state_), cuts_.Total()));
  }
}

void Runner::start(const Step& step, Instant now, Stage& stage) {
  switch (step.kind) {
    case StepKind::kWait: resumeAt_ = now + step.duration; break;
    case StepKind::kCut:
      state_.program = step.input;
      moveTiedKeys(state_, true);
      show({ChangeKind::kCut}, now, stage, "cut");
      break;
    case StepKind::kPreview:
      state_.preview = step.input;
      show({ChangeKind::kPreview}, now, stage, "preview");
      break;
    case StepKind::kMix: {
      state_.preview = step.input;
      state_.inTransition = true;
      state_.position = 0;
      // Frames left are whole frames of the duration, clamped to 1 to 250 to fit a uint8_t. The
      // duration is raised to at least 1 ms, so advanceMix never divides by a zero span.
      int64_t frames = step.duration.count() * kFramesPerSecond / 1000;
      state_.framesRemaining = static_cast<uint8_t>(std::clamp<int64_t>(frames, 1, 250));
      moveTiedKeys(state_, false);
      Millis duration = std::max(step.duration, Millis(1));
      mix_ = runningMix{step.input, now, now + duration, now + kMixStepInterval};
      show({ChangeKind::kMixStart}, now, stage,
           fmt::format("mix-start duration={}ms", duration.count()));
      break;
    }
    case StepKind::kSsBox:
      if (!stage.HasSuperSource()) {
        events_.Print(now, fmt::format("ssbox-ignored box={} reason=no-supersource", step.box));
        break;
      }
      state_.boxes[step.box] = Box{step.on, step.input};
      show({ChangeKind::kSuperSourceBox, step.box}, now, stage,
           fmt::format("ssbox box={} source={} {}", step.box, step.input, step.on ? "on" : "off"));
      break;
    case StepKind::kKey:
    case StepKind::kDsk:
    case StepKind::kDskTie:
    case StepKind::kMe2: keyStep(step, now, stage); break;
    case StepKind::kRestart:
      events_.Print(now, fmt::format("restart offline={}ms", step.duration.count()));
      // The stage stays offline until the deadline, and resumeAt_ holds later steps back for the
      // same span.
      stage.Restart(now, now + step.duration);
      resumeAt_ = now + step.duration;
      restarting_ = true;
      break;
    case StepKind::kStall:
      // When Stall returns false nothing pauses, and the next step follows at once.
      if (!stage.Stall(now, now + step.duration)) {
        events_.Print(now,
                      fmt::format("step-ignored {} reason=not-on-this-mixer", FormatStep(step)));
        break;
      }
      events_.Print(now, fmt::format("stall frozen={}ms", step.duration.count()));
      resumeAt_ = now + step.duration;
      restarting_ = true;
      break;
    case StepKind::kGarbage:
      if (!stage.SendGarbage(now)) {
        events_.Print(now,
                      fmt::format("step-ignored {} reason=not-on-this-mixer", FormatStep(step)));
      }
      break;
    case StepKind::kSync: syncUntil_ = now + step.duration; break;
    case StepKind::kLoss:
      stage.SetLoss(step.percent);
      events_.Print(now, fmt::format("loss percent={}", step.percent));
      break;
    case StepKind::kLoop: break;
    // Quit ends the show like running out of steps, but it prints quit instead of show-end and
    // also sets quit_.
    case StepKind::kQuit:
      events_.Print(now, "quit counts " + cuts_.Describe());
      ended_ = true;
      quit_ = true;
      break;
  }
}

// Keys, downstream keys and ME 2: a step naming one the switcher lacks is
// reported and skipped, as a SuperSource box is on a switcher without one.
void Runner::keyStep(const Step& step, Instant now, Stage& stage) {
  const char* state = step.on ? "on" : "off";
  size_t index = step.box;
  switch (step.kind) {
    case StepKind::kKey:
      if (index >= state_.keys.size()) break;
      state_.keys[index].onAir = step.on;
      state_.keys[index].fill = step.input;
      show({ChangeKind::kKey, step.box}, now, stage,
           fmt::format("key key={} source={} {}", index + 1, step.input, state));
      return;
    case StepKind::kDsk:
      if (index >= state_.downstreamKeys.size()) break;
      state_.downstreamKeys[index].onAir = step.on;
      state_.downstreamKeys[index].inTransition = false;
      state_.downstreamKeys[index].fill = step.input;
      show({ChangeKind::kDownstreamKey, step.box}, now, stage,
           fmt::format("dsk dsk={} source={} {}", index + 1, step.input, state));
      return;
    case StepKind::kDskTie:
      if (index >= state_.downstreamKeys.size()) break;
      state_.downstreamKeys[index].tie = step.on;
      show({ChangeKind::kDownstreamKey, step.box}, now, stage,
           fmt::format("dsktie dsk={} {}", index + 1, state));
      return;
    case StepKind::kMe2:
      if (!state_.me2Program) break;
      state_.me2Program = step.input;
      show({ChangeKind::kMe2Program}, now, stage, fmt::format("me2 source={}", step.input));
      return;
    default: return;
  }
  // Reached by break from any case whose key, downstream key or ME 2 the switcher lacks; the
  // successful cases return before it.
  events_.Print(now, fmt::format("step-ignored {} reason=not-on-this-switcher", FormatStep(step)));
}

void Runner::advanceMix(Instant now, Stage& stage) {
  runningMix& mix = *mix_;
  // At or after the end the mix lands: the target becomes program, the old program becomes
  // preview, and tied keys change sides.
  if (now >= mix.end) {
    uint16_t from = state_.program;
    state_.program = mix.target;
    state_.preview = from;
    state_.inTransition = false;
    state_.position = 0;
    state_.framesRemaining = 0;
    moveTiedKeys(state_, true);
    mix_.reset();
    show({ChangeKind::kMixEnd}, now, stage, "mix-end");
    return;
  }
  // Before the end, position and frames update at most once per kMixStepInterval, and the Stage
  // hears of each update without an event line.
  if (now < mix.nextStep) return;
  mix.nextStep = now + kMixStepInterval;
  double done = std::chrono::duration<double>(now - mix.start) / (mix.end - mix.start);
  // position is the elapsed share of the mix scaled to kTransitionPositionMax, so halfway through
  // gives half of it.
  state_.position = static_cast<uint16_t>(done * kTransitionPositionMax);
  double left = std::chrono::duration<double>(mix.end - now).count() * kFramesPerSecond;
  state_.framesRemaining = static_cast<uint8_t>(std::clamp(left, 1.0, 250.0));
  show({ChangeKind::kMixStep}, now, stage, "");
}

}  // namespace cutledger::sim
