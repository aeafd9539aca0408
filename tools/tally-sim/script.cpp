#include "script.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "text.h"

namespace cutledger::sim {
namespace {

std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r')) ++pos;
    size_t end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

std::optional<uint32_t> parseNumber(std::string_view text, uint32_t max) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

Result<uint16_t> parseInput(std::string_view text) {
  auto value = parseNumber(text, 65535);
  if (!value) return Fail("bad input number {}", Quote(text));
  return static_cast<uint16_t>(*value);
}

Result<bool> parseOnOff(std::string_view text) {
  if (text != "on" && text != "off") return Fail("expected on or off, got {}", Quote(text));
  return text == "on";
}

// A key or downstream key as the panel numbers it (1 to 4), counted from 0.
Result<uint8_t> parseKeyNumber(std::string_view text) {
  auto key = parseNumber(text, 4);
  if (!key || *key == 0) return Fail("bad key {} (1 to 4)", Quote(text));
  return static_cast<uint8_t>(*key - 1);
}

// What one word after a step's name is, and the field of the step it fills.
enum class argKind {
  kInput,     // an input number: `input`
  kDuration,  // `duration`
  kBox,       // a SuperSource box, 0 to 3: `box`
  kKey,       // a key or downstream key, 1 to 4: `box`, counted from 0
  kOnOff,     // `on`
  kPercent,   // 0 to 100: `percent`
};

// A step as a script writes it: its word, the kind it builds and its arguments
// in order. Only a trailing duration may be left out (mix, restart, stall,
// sync): `required` counts the arguments before it, and `fallback` stands in.
struct stepForm {
  std::string_view word;
  StepKind kind;
  std::vector<argKind> args;
  size_t required = 0;
  Millis fallback{0};
};

const stepForm kStepForms[] = {
    {"wait", StepKind::kWait, {argKind::kDuration}, 1},
    {"cut", StepKind::kCut, {argKind::kInput}, 1},
    {"preview", StepKind::kPreview, {argKind::kInput}, 1},
    {"mix", StepKind::kMix, {argKind::kInput, argKind::kDuration}, 1, kDefaultMixDuration},
    {"ssbox", StepKind::kSsBox, {argKind::kBox, argKind::kInput, argKind::kOnOff}, 3},
    {"key", StepKind::kKey, {argKind::kKey, argKind::kInput, argKind::kOnOff}, 3},
    {"dsk", StepKind::kDsk, {argKind::kKey, argKind::kInput, argKind::kOnOff}, 3},
    {"dsktie", StepKind::kDskTie, {argKind::kKey, argKind::kOnOff}, 2},
    {"me2", StepKind::kMe2, {argKind::kInput}, 1},
    {"restart", StepKind::kRestart, {argKind::kDuration}, 0, kDefaultRestartDowntime},
    {"stall", StepKind::kStall, {argKind::kDuration}, 0, kDefaultStallTime},
    {"garbage", StepKind::kGarbage, {}, 0},
    {"sync", StepKind::kSync, {argKind::kDuration}, 0, kDefaultSyncTimeout},
    {"loss", StepKind::kLoss, {argKind::kPercent}, 1},
    {"loop", StepKind::kLoop, {}, 0},
    {"quit", StepKind::kQuit, {}, 0},
};

// Stores a parsed value in its field of the step, or passes the error on.
template <class T, class Field>
Result<void> fill(Result<T> parsed, Field& field) {
  if (!parsed) return std::unexpected(parsed.error());
  field = *parsed;
  return {};
}

Result<void> parseArg(argKind kind, std::string_view text, Step& step) {
  switch (kind) {
    case argKind::kInput: return fill(parseInput(text), step.input);
    case argKind::kDuration: return fill(ParseDuration(text), step.duration);
    case argKind::kBox: {
      auto box = parseNumber(text, 3);
      if (!box) return Fail("bad box {} (0 to 3)", Quote(text));
      step.box = static_cast<uint8_t>(*box);
      return {};
    }
    case argKind::kKey: return fill(parseKeyNumber(text), step.box);
    case argKind::kOnOff: return fill(parseOnOff(text), step.on);
    case argKind::kPercent: {
      double percent = -1;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), percent);
      if (ec != std::errc() || end != text.data() + text.size() ||
          !(percent >= 0 && percent <= 100)) {
        return Fail("bad percentage {} (0 to 100)", Quote(text));
      }
      step.percent = percent;
      return {};
    }
  }
  return Fail("unknown argument");
}

// Parses a step from its words; `words[0]` is the step's name.
Result<Step> parseStep(const std::vector<std::string_view>& words) {
  std::string_view name = words[0];
  const stepForm* form = nullptr;
  for (const stepForm& candidate : kStepForms)
    if (candidate.word == name) form = &candidate;
  if (!form) return Fail("unknown step {}", Quote(name));

  size_t args = words.size() - 1, min = form->required, max = form->args.size();
  if (args < min || args > max) {
    return Fail(
        "{} takes {} argument{}", Quote(name),
        min == max ? std::to_string(min) : std::to_string(min) + " to " + std::to_string(max),
        max == 1 ? "" : "s");
  }
  Step step{.kind = form->kind, .duration = form->fallback};
  for (size_t i = 0; i < args; ++i) {
    if (auto ok = parseArg(form->args[i], words[i + 1], step); !ok)
      return std::unexpected(ok.error());
  }
  return step;
}

}  // namespace

Result<Millis> ParseDuration(std::string_view text) {
  double scale = 0;
  std::string_view number;
  if (text.ends_with("ms")) {
    scale = 1;
    number = text.substr(0, text.size() - 2);
  } else if (text.ends_with("s")) {
    scale = 1000;
    number = text.substr(0, text.size() - 1);
  } else {
    return Fail("bad duration {} (use ms or s, as in 500ms or 2s)", Quote(text));
  }
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
      !(value >= 0) || value * scale > 24.0 * 3600 * 1000) {
    return Fail("bad duration {} (use ms or s, as in 500ms or 2s)", Quote(text));
  }
  return Millis(static_cast<int64_t>(std::llround(value * scale)));
}

Result<std::vector<Step>> ParseScript(std::string_view text, std::string_view name) {
  std::vector<Step> steps;
  int lineNumber = 0;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    ++lineNumber;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto words = splitWords(line);
    if (words.empty()) continue;
    auto step = parseStep(words);
    if (!step) return Fail("{}:{}: {}", name, lineNumber, step.error().message);
    step->line = lineNumber;
    steps.push_back(*step);
  }
  return steps;
}

std::string FormatStep(const Step& step) {
  auto ms = [](Millis d) { return std::to_string(d.count()) + "ms"; };
  switch (step.kind) {
    case StepKind::kWait: return "wait " + ms(step.duration);
    case StepKind::kCut: return "cut " + std::to_string(step.input);
    case StepKind::kPreview: return "preview " + std::to_string(step.input);
    case StepKind::kMix: return "mix " + std::to_string(step.input) + " " + ms(step.duration);
    case StepKind::kSsBox:
      return "ssbox " + std::to_string(step.box) + " " + std::to_string(step.input) +
             (step.on ? " on" : " off");
    case StepKind::kKey:
    case StepKind::kDsk:
      return fmt::format("{} {} {} {}", step.kind == StepKind::kKey ? "key" : "dsk", step.box + 1,
                         step.input, step.on ? "on" : "off");
    case StepKind::kDskTie:
      return fmt::format("dsktie {} {}", step.box + 1, step.on ? "on" : "off");
    case StepKind::kMe2: return "me2 " + std::to_string(step.input);
    case StepKind::kRestart: return "restart " + ms(step.duration);
    case StepKind::kStall: return "stall " + ms(step.duration);
    case StepKind::kGarbage: return "garbage";
    case StepKind::kSync: return "sync " + ms(step.duration);
    case StepKind::kLoss: return fmt::format("loss {}", step.percent);
    case StepKind::kLoop: return "loop";
    case StepKind::kQuit: return "quit";
  }
  return "?";
}

std::vector<Step> NextRandomSteps(const RandomShow& show, std::mt19937& rng) {
  auto pick = [&](const std::vector<uint16_t>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  Step change;
  int roll = std::uniform_int_distribution<int>(0, 99)(rng);
  if (show.superSource && roll < 10) {
    change.kind = StepKind::kSsBox;
    change.box = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 3)(rng));
    change.input = pick(show.inputs);
    change.on = std::uniform_int_distribution<int>(0, 3)(rng) != 0;
  } else if (show.superSource && roll < 15) {
    change.kind = StepKind::kCut;
    change.input = 6000;
  } else if (roll < 40) {
    change.kind = StepKind::kMix;
    change.input = pick(show.inputs);
    change.duration = Millis(std::uniform_int_distribution<int>(5, 20)(rng) * 100);
  } else {
    change.kind = StepKind::kCut;
    change.input = pick(show.inputs);
  }
  // A pause between half and one and a half times the mean, never so short
  // that a tally reader polling a few times a second could miss the change.
  int64_t mean = std::max<int64_t>(show.meanInterval.count(), 400);
  Step pause{
      .kind = StepKind::kWait,
      .duration = Millis(std::uniform_int_distribution<int64_t>(mean / 2, mean * 3 / 2)(rng))};
  return {change, pause};
}

}  // namespace cutledger::sim
