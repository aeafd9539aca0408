// tally-sim: plays a vision mixer for rehearsals, demos and tests: an ATEM
// switcher on a UDP port, a TSL tally sender, OBS Studio's websocket server or
// vMix's TCP API.
// It prints one line per event on standard output.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "atem_server.h"
#include "dump.h"
#include "files.h"
#include "obs_server.h"
#include "script.h"
#include "tsl_sender.h"
#include "vmix_server.h"

namespace {

using namespace cutledger;
using namespace cutledger::sim;

// Printed on stdout for help, and on stderr with exit code 2 after a usage error. kCommands, not
// this text, decides which commands and options are accepted, so the two must be kept in step.
constexpr const char* kUsageText = R"(usage:
  tally-sim atem [--port 9910] [--bind 127.0.0.1] [--model NAME] [--fixtures DIR]
                 [--script FILE | --random SECONDS] [--loss PCT] [--dup PCT]
                 [--reorder PCT] [--seed N] [--max-sessions N] [--start-id N]
                 [--dup-answer DURATION] [--on-air program|visible]
  tally-sim tsl --to HOST:PORT [--version 3.1|5.0|5.0-std|5.0-dle] [--displays N]
                [--repeat DURATION] [--script FILE | --random SECONDS] [--loss PCT]
                [--dup PCT] [--seed N] [--brightness 0-3] [--first-address N]
                [--block N] [--label-align left|centre] [--broadcast on|off] [--tcp]
  tally-sim obs [--port 4455] [--bind 127.0.0.1] [--password TEXT] [--inputs N]
                [--cameras N] [--order scene-first|inputs-first|alternate]
                [--script FILE | --random SECONDS] [--seed N]
                [--fault none|no-hello|deep-answer|flood]
  tally-sim vmix [--port 8099] [--bind 127.0.0.1] [--inputs N] [--cameras N]
                 [--script FILE | --random SECONDS] [--seed N]
  tally-sim models [--fixtures DIR]

OBS: the show's input n is the scene "Scene n" showing the input "Camera n";
--cameras says how many of them the reader counts as cameras.
vMix: inputs 1 to --inputs exist (more when the show uses them); --cameras as
for OBS.

A script has one step per line ("-" reads it from standard input):
  wait 500ms | cut 2 | preview 3 | mix 3 1000ms | ssbox 0 1 on | key 1 3 on
  dsk 1 4 on | dsktie 1 on | me2 3 (ME 1 shows it on "cut 10020") | restart 2s
  stall 7s (vMix: connections stay, nothing answers) | garbage (vMix: malformed
  lines) | sync 30s | loss 20 | loop | quit
--on-air visible counts what the program output shows (keys, downstream keys,
ME 2 cascaded) as a reader with on_air "visible" does; "program" by default.
)";

// Set from the signal handler and polled by each server's stop predicate; volatile sig_atomic_t
// makes that write and read well defined across the handler.
volatile std::sig_atomic_t stopSignal = 0;

void onSignal(int) { stopSignal = 1; }

void installSignals() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // The handler only sets the flag, so interrupt, terminate or hangup let the run stop through the
  // predicate given to Serve and reach the final stopped line.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

// Options as given: "--name value" or "--name=value".
struct Options {
  // Option names without their leading dashes, mapped to their text; a repeated option keeps its
  // last value.
  std::map<std::string, std::string> values;

  bool Has(const std::string& name) const { return values.contains(name); }
  std::string Get(const std::string& name, const std::string& fallback) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

// Options that are switches: "--tcp" alone.
constexpr std::string_view kFlags[] = {"tcp"};

// Walks the arguments from left to right. A switch from kFlags takes no value, and "--name=value"
// splits at the first '='. Otherwise the next argument is the value whatever it looks like, so
// "--port --bind" gives port the text "--bind". A name outside the command's known list is
// rejected only after its value is consumed.
Result<Options> parseOptions(const std::vector<std::string>& args,
                             const std::vector<std::string>& known) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (!arg.starts_with("--")) return Fail("unexpected argument {}", arg);
    std::string name = arg.substr(2), value;
    if (std::find(std::begin(kFlags), std::end(kFlags), name) != std::end(kFlags)) {
      value = "on";  // a switch takes no value
    } else if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Fail("option --{} needs a value", name);
    }
    if (std::find(known.begin(), known.end(), name) == known.end())
      return Fail("unknown option --{}", name);
    options.values[name] = value;
  }
  if (options.Has("script") && options.Has("random"))
    return Fail("give --script or --random, not both");
  return options;
}

// When the option is absent, the fallback is returned without a range check. A given value must
// parse entirely as a double and lie within min to max inclusive. "12x" fails because stod uses
// only two characters. The exceptions stod throws for non-numbers or huge values end in the same
// message.
Result<double> parseNumber(const Options& options, const std::string& name, double fallback,
                           double min, double max) {
  if (!options.Has(name)) return fallback;
  std::string text = options.Get(name, "");
  try {
    size_t used = 0;
    double value = std::stod(text, &used);
    if (used == text.size() && value >= min && value <= max) return value;
  } catch (const std::exception&) {
  }
  return Fail("--{} wants a number from {} to {}, got {}", name, min, max, text);
}

Result<uint32_t> parseSeed(const Options& options) {
  // Without --seed, a fresh seed comes from random_device. Each serving command prints it as
  // seed=N, so a run can be repeated with --seed N.
  if (!options.Has("seed")) return std::random_device{}();
  auto seed = parseNumber(options, "seed", 0, 0, 4294967295.0);
  if (!seed) return std::unexpected(seed.error());
  return static_cast<uint32_t>(*seed);
}

// The steps of the show: a script, a random show, or none (the mixer idles).
Result<StepSource> showSteps(const Options& options, RandomShow random, uint32_t seed) {
  if (options.Has("script")) {
    std::string path = options.Get("script", "");
    std::string text;
    // A script of "-" reads all of standard input before the show starts, and parse errors then
    // name it "stdin".
    if (path == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      auto read = ReadFile(path);
      if (!read) return FailWrap("reading script", read.error());
      text = *read;
    }
    auto steps = ParseScript(text, path == "-" ? "stdin" : path);
    if (!steps) return std::unexpected(steps.error());
    return ScriptSteps(std::move(*steps));
  }
  if (options.Has("random")) {
    // The fallback 3 is never used here, because --random is present. The value is the mean step
    // interval in seconds, from 0.4 to 3600, turned into whole milliseconds (2.5 gives 2500 ms).
    auto seconds = parseNumber(options, "random", 3, 0.4, 3600);
    if (!seconds) return std::unexpected(seconds.error());
    random.meanInterval = Millis(static_cast<int64_t>(*seconds * 1000));
    // The generator and the queue sit behind shared pointers, so every copy of the step source
    // draws from one state. Each batch is reversed so that pop_back hands out steps in the order
    // NextRandomSteps made them.
    auto rng = std::make_shared<std::mt19937>(seed);
    auto pending = std::make_shared<std::vector<Step>>();
    // This source itself never returns nullopt, so a random show does not end through running out
    // of steps.
    return StepSource([random, rng, pending]() -> std::optional<Step> {
      if (pending->empty()) {
        *pending = NextRandomSteps(random, *rng);
        std::reverse(pending->begin(), pending->end());
      }
      Step step = pending->back();
      pending->pop_back();
      return step;
    });
  }
  // With neither option the source is empty at once, so the Runner ends the show on its first
  // Advance and the mixer keeps its initial picture.
  return StepSource([]() -> std::optional<Step> { return std::nullopt; });
}

std::string fixturesDir(const Options& options) {
  // The fixtures folder defaults to the path given at build time through CUTLEDGER_FIXTURES_DIR.
  return options.Get("fixtures", CUTLEDGER_FIXTURES_DIR);
}

Result<void> runAtem(const Options& options) {
  auto seed = parseSeed(options);
  if (!seed) return std::unexpected(seed.error());
  AtemOptions atem;
  atem.bind = options.Get("bind", "127.0.0.1");
  atem.seed = *seed;
  auto port = parseNumber(options, "port", 9910, 0, 65535);
  auto loss = parseNumber(options, "loss", 0, 0, 100);
  auto dup = parseNumber(options, "dup", 0, 0, 100);
  auto reorder = parseNumber(options, "reorder", 0, 0, 100);
  auto maxSessions = parseNumber(options, "max-sessions", kDefaultMaxSessions, 1, 64);
  auto startID = parseNumber(options, "start-id", 1, 0, 32767);
  // All numbers are parsed before any is checked, so the first failure in this list's order is the
  // one reported.
  for (const auto* number : {&port, &loss, &dup, &reorder, &maxSessions, &startID}) {
    if (!*number) return std::unexpected(number->error());
  }
  atem.port = static_cast<uint16_t>(*port);
  atem.link = {*loss, *dup, *reorder};
  atem.maxSessions = static_cast<size_t>(*maxSessions);
  // Each value was range-checked against limits that fit its target type, so these casts cannot
  // overflow.
  atem.startID = static_cast<uint16_t>(*startID);
  if (options.Has("dup-answer")) {
    auto after = ParseDuration(options.Get("dup-answer", ""));
    if (!after) return Fail("--dup-answer wants a duration such as 500ms or 2s");
    atem.dupAnswerAfter = *after;
  }

  std::string onAir = options.Get("on-air", "program");
  if (onAir != "program" && onAir != "visible")
    return Fail("--on-air wants program or visible, got {}", onAir);
  // visible makes the counter count everything the program output shows, keys and a cascaded ME 2
  // included, instead of only program plus a mixing preview.
  CountRules rules{.onAir = onAir == "visible" ? OnAirRule::kVisible : OnAirRule::kProgram};

  // The default model is mini-extreme; PickDump takes an exact dump name or the newest firmware of
  // that model.
  auto dump = LoadModel(fixturesDir(options), options.Get("model", "mini-extreme"));
  if (!dump) return std::unexpected(dump.error());
  auto image = SwitcherImage::FromDump(std::move(*dump));
  if (!image) return std::unexpected(image.error());

  RandomShow random;
  // The random show uses at most the image's first eight inputs, and falls back to inputs 1 and 2
  // when the dump lists none.
  for (uint16_t input : image->Inputs()) {
    if (random.inputs.size() < 8) random.inputs.push_back(input);
  }
  if (random.inputs.empty()) random.inputs = {1, 2};
  random.superSource = image->HasSuperSource();
  auto steps = showSteps(options, random, *seed);
  if (!steps) return std::unexpected(steps.error());

  Instant start = std::chrono::steady_clock::now();
  Events events(stdout, start);
  // The initial picture is copied before the image is moved into the server, because the Runner
  // and its counter start from it.
  MixerState initial = image->Picture();
  AtemServer server(atem, std::move(*image), events);
  // The server is opened before the seed line prints, so a failure to open returns its error ahead
  // of that line.
  if (auto opened = server.Open(start); !opened) return opened;
  events.Print(start, fmt::format("seed={}", *seed));
  Runner runner(std::move(*steps), initial, events, rules);
  // Serve runs the show until the stop predicate sees a signal; the last line then repeats the cut
  // counts at that moment.
  server.Serve(runner, [] { return stopSignal != 0; });
  events.Print(std::chrono::steady_clock::now(), "stopped counts " + runner.Cuts().Describe());
  return {};
}

// The options that make the sender look like a tally router rather than a
// mixer: address range, brightness, label alignment, fixed blocks, broadcast.
Result<void> tslLayout(const Options& options, TslOptions& tsl) {
  // 3.1 addresses end at 126 and 5.0 addresses at 65534, and --first-address is bounded so that
  // the displays fit. With 3.1 and 8 displays it may be at most 119.
  bool v31 = tsl.format == TslFormat::kV31;
  double lastAddress = v31 ? 126 : 65534;
  auto brightness = parseNumber(options, "brightness", 3, 0, 3);
  auto first = parseNumber(options, "first-address", 0, 0, lastAddress - tsl.displays + 1);
  // --block has the fallback 0, outside its own range, which parseNumber returns unchecked when
  // the option is absent.
  auto block = parseNumber(options, "block", 0, 1, 127);
  for (const auto* number : {&brightness, &first, &block}) {
    if (!*number) return std::unexpected(number->error());
  }
  tsl.layout.brightness = static_cast<uint8_t>(*brightness);
  tsl.layout.firstAddress = static_cast<uint16_t>(*first);
  tsl.block = static_cast<uint16_t>(*block);
  // For 3.1 the sent display count, which the message ties to --block as well as --displays, must
  // also end at or below 126.
  if (v31 && *first + static_cast<double>(SentDisplayCount(tsl)) - 1 > 126) {
    return Fail("3.1 addresses end at 126: --first-address, --displays and --block reach beyond");
  }
  std::string align = options.Get("label-align", "left");
  if (align != "left" && align != "centre")
    return Fail("--label-align wants left or centre, got {}", align);
  tsl.layout.centreLabels = align == "centre";
  std::string broadcast = options.Get("broadcast", "off");
  if (broadcast != "on" && broadcast != "off")
    return Fail("--broadcast wants on or off, got {}", broadcast);
  if (broadcast == "on" && v31) return Fail("--broadcast needs a 5.0 version");
  tsl.broadcast = broadcast == "on";
  return {};
}

Result<void> runTsl(const Options& options) {
  if (!options.Has("to")) return Fail("tsl needs --to HOST:PORT");
  auto seed = parseSeed(options);
  if (!seed) return std::unexpected(seed.error());
  TslOptions tsl;
  auto to = ResolveEndpoint(options.Get("to", ""));
  if (!to) return std::unexpected(to.error());
  tsl.to = *to;
  auto format = ParseTslFormat(options.Get("version", "5.0"));
  if (!format) return std::unexpected(format.error());
  tsl.format = *format;
  auto displays = parseNumber(options, "displays", 8, 1, 127);
  if (!displays) return std::unexpected(displays.error());
  tsl.displays = static_cast<uint16_t>(*displays);
  auto loss = parseNumber(options, "loss", 0, 0, 100);
  if (!loss) return std::unexpected(loss.error());
  auto dup = parseNumber(options, "dup", 0, 0, 100);
  if (!dup) return std::unexpected(dup.error());
  tsl.link = {*loss, *dup, 0};
  tsl.seed = *seed;
  // tslLayout reads tsl.format and tsl.displays, so it must run after both are set.
  if (auto layout = tslLayout(options, tsl); !layout) return layout;
  tsl.tcp = options.Has("tcp");
  // Over TCP a 3.1 stream is display messages back to back and 5.0 needs its
  // DLE/STX framing to be cut into packets.
  if (tsl.tcp && tsl.format != TslFormat::kV31 && tsl.format != TslFormat::kV50Dle) {
    // This is reached with 5.0 or 5.0-std. An explicit --version is refused, while the default 5.0
    // becomes 5.0-dle, so --tcp alone sends 5.0-dle.
    if (options.Has("version")) return Fail("--tcp sends --version 3.1 or 5.0-dle");
    tsl.format = TslFormat::kV50Dle;
  }
  if (options.Has("repeat")) {
    auto repeat = ParseDuration(options.Get("repeat", ""));
    if (!repeat || repeat->count() < 10) return Fail("--repeat wants a duration of at least 10ms");
    tsl.repeatInterval = *repeat;
  }

  // Random steps use inputs 1 up to the display count, at most 8.
  RandomShow random;
  for (uint16_t input = 1; input <= std::min<uint16_t>(tsl.displays, 8); ++input)
    random.inputs.push_back(input);
  auto steps = showSteps(options, random, *seed);
  if (!steps) return std::unexpected(steps.error());

  Instant start = std::chrono::steady_clock::now();
  Events events(stdout, start);
  // Program starts on input 1 and preview on input 2, or also on 1 when there is only one display.
  MixerState initial{.program = 1, .preview = static_cast<uint16_t>(tsl.displays > 1 ? 2 : 1)};
  TslSender sender(tsl, events);
  if (auto opened = sender.Open(initial, start); !opened) return opened;
  events.Print(start, fmt::format("seed={}", *seed));
  // For this reader, program is the newest tally, and inputs up to the display count count as
  // cameras.
  Runner runner(std::move(*steps), initial, events, {ProgramRule::kNewestTally, tsl.displays});
  sender.Serve(runner, [] { return stopSignal != 0; });
  events.Print(
      std::chrono::steady_clock::now(),
      fmt::format("stopped datagrams={} counts {}", sender.Sent(), runner.Cuts().Describe()));
  return {};
}

// Plays the show on a server whose inputs are numbered from 1 and whose
// active input leads (OBS's program scene, vMix's active input): a mix's
// target from its start. `cameras` tells the end counts how many inputs are
// configured cameras.
template <class Server, class ServerOptions>
Result<void> playInputShow(const Options& options, uint32_t seed, ServerOptions serverOptions,
                           uint16_t cameras) {
  // Shared by OBS and vMix: both servers take options with an inputs field and are built, opened
  // and served the same way, so only the options and the camera count differ.
  RandomShow random;
  for (uint16_t input = 1; input <= std::min<uint16_t>(serverOptions.inputs, 8); ++input)
    random.inputs.push_back(input);
  auto steps = showSteps(options, random, seed);
  if (!steps) return std::unexpected(steps.error());

  Instant start = std::chrono::steady_clock::now();
  Events events(stdout, start);
  MixerState initial{.program = 1,
                     .preview = static_cast<uint16_t>(serverOptions.inputs > 1 ? 2 : 1)};
  Server server(serverOptions, events);
  if (auto opened = server.Open(initial, start); !opened) return opened;
  events.Print(start, fmt::format("seed={}", seed));
  // kScene makes the counter treat a mix's target as program from the mix's first frame, which
  // matches a server whose active input switches at the start.
  Runner runner(std::move(*steps), initial, events, {ProgramRule::kScene, cameras});
  server.Serve(runner, [] { return stopSignal != 0; });
  events.Print(std::chrono::steady_clock::now(), "stopped counts " + runner.Cuts().Describe());
  return {};
}

Result<void> runObs(const Options& options) {
  auto seed = parseSeed(options);
  if (!seed) return std::unexpected(seed.error());
  ObsServerOptions obs;
  obs.bind = options.Get("bind", "127.0.0.1");
  obs.password = options.Get("password", "");
  auto port = parseNumber(options, "port", 4455, 0, 65535);
  auto inputs = parseNumber(options, "inputs", 8, 1, 999);
  if (!port) return std::unexpected(port.error());
  if (!inputs) return std::unexpected(inputs.error());
  auto cameras = parseNumber(options, "cameras", *inputs, 0, 999);
  if (!cameras) return std::unexpected(cameras.error());
  auto order = ParseObsEventOrder(options.Get("order", "alternate"));
  if (!order) return std::unexpected(order.error());
  auto fault = ParseObsFault(options.Get("fault", "none"));
  if (!fault) return std::unexpected(fault.error());
  obs.fault = *fault;
  obs.port = static_cast<uint16_t>(*port);
  obs.inputs = static_cast<uint16_t>(*inputs);
  obs.order = *order;
  return playInputShow<ObsServer>(options, *seed, obs, static_cast<uint16_t>(*cameras));
}

Result<void> runVmix(const Options& options) {
  auto seed = parseSeed(options);
  if (!seed) return std::unexpected(seed.error());
  VmixServerOptions vmix;
  vmix.bind = options.Get("bind", "127.0.0.1");
  auto port = parseNumber(options, "port", 8099, 0, 65535);
  // vMix allows up to 1000 inputs while the camera limit stops at 999. The default of 999 counts
  // every input number up to that limit as a camera.
  auto inputs = parseNumber(options, "inputs", 8, 1, 1000);
  if (!port) return std::unexpected(port.error());
  if (!inputs) return std::unexpected(inputs.error());
  auto cameras = parseNumber(options, "cameras", 999, 0, 999);
  if (!cameras) return std::unexpected(cameras.error());
  vmix.port = static_cast<uint16_t>(*port);
  vmix.inputs = static_cast<uint16_t>(*inputs);
  return playInputShow<VmixServer>(options, *seed, vmix, static_cast<uint16_t>(*cameras));
}

Result<void> listModels(const Options& options) {
  auto names = ListDumps(fixturesDir(options));
  if (!names) return std::unexpected(names.error());
  // Prints full dump names with their firmware, one per line, rather than the bare model names
  // that PickDump also accepts.
  for (const std::string& name : *names) fmt::print("{}\n", name);
  return {};
}

// A command: the options it knows and the function that runs it.
struct simCommand {
  std::string_view name;
  std::vector<std::string> known;
  Result<void> (*run)(const Options&);
};

// Commands are looked up by exact name. Each known list is all that parseOptions accepts for that
// command, and it must stay in step with the usage text.
const simCommand kCommands[] = {
    {"atem",
     {"port", "bind", "model", "fixtures", "script", "random", "loss", "dup", "reorder", "seed",
      "max-sessions", "start-id", "dup-answer", "on-air"},
     runAtem},
    {"tsl",
     {"to", "version", "displays", "repeat", "script", "random", "loss", "dup", "seed",
      "brightness", "first-address", "block", "label-align", "broadcast", "tcp"},
     runTsl},
    {"obs",
     {"port", "bind", "password", "inputs", "cameras", "order", "script", "random", "seed",
      "fault"},
     runObs},
    {"vmix", {"port", "bind", "inputs", "cameras", "script", "random", "seed"}, runVmix},
    {"models", {"fixtures"}, listModels},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // No arguments is a usage error on stderr with exit code 2; an explicit help request prints to
  // stdout and exits 0.
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsageText, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  std::string command = args[0];
  args.erase(args.begin());
  const simCommand* found = nullptr;
  // A linear scan; the command names are distinct, so at most one command matches.
  for (const simCommand& candidate : kCommands)
    if (candidate.name == command) found = &candidate;
  if (!found) {
    fmt::print(stderr, "tally-sim: unknown command {}\n{}", command, kUsageText);
    return 2;
  }
  auto options = parseOptions(args, found->known);
  if (!options) {
    fmt::print(stderr, "tally-sim {}: {}\n{}", command, options.error().message, kUsageText);
    return 2;
  }
  // Line buffering must be set before anything is written to stdout, so that each event line
  // reaches a pipe as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Until here a signal has its default effect; from here on it only asks the server loop to stop.
  installSignals();
  Result<void> result = found->run(*options);
  if (!result) {
    fmt::print(stderr, "tally-sim {}: {}\n", command, result.error().message);
    // Exit code 1 marks a failure while running, distinct from 2 for a bad command line.
    return 1;
  }
  return 0;
}
