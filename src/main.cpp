// The entry: command line, start-up order, final save.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "edl.h"
#include "files.h"
#include "headless.h"
#include "housekeeper.h"
#include "instance_lock.h"
#include "log.h"
#include "network_loop.h"
#include "options.h"
#include "reload.h"
#include "reload_request.h"
#include "report.h"
#include "resume.h"
#include "setup/setup.h"
#include "sources/source.h"
#include "sources/source_table.h"
#include "stats.h"
#include "term/program_run.h"
#include "term/signals.h"
#include "tracker.h"
#include "tui/styles.h"
#include "tui/tui.h"
#include "update/updater.h"
#include "web/web.h"

using namespace cutledger;

namespace {

// Ends the cut log's session cleanly and writes what waits for its file.
Result<void> closeCutLog(const Tracker& tracker) {
  auto cuts = tracker.Cuts();
  if (!cuts) return {};
  cuts->Close();
  return cuts->WritePending();
}

// Writes the statistics and the configuration one last time, exactly once in
// the life of the process: whoever comes first (the end of the interface or
// the signal thread) runs it, a caller arriving meanwhile waits for it.
// Failures are kept for Failures(): while the interface owns the terminal
// nothing else may write to it.
class FinalSave {
 public:
  FinalSave(std::shared_ptr<Tracker> tracker, std::shared_ptr<CurrentConfig> config)
      : tracker_(std::move(tracker)), config_(std::move(config)) {}

  void operator()() {
    std::call_once(once_, [this] {
      // The cut log's last lines go first, closed: a clean end is no crash.
      if (auto r = closeCutLog(*tracker_); !r) {
        failures_.push_back("Error writing cut log: " + r.error().message);
      }
      if (auto r = SaveCurrentStatsWithEDL(config_->Get().OutputDir, tracker_->GetStats(),
                                           tracker_->GetCuts());
          !r) {
        failures_.push_back("Error saving statistics: " + r.error().message);
      }
      if (auto r = config_->SaveCurrent(); !r) {
        failures_.push_back("Error saving config: " + r.error().message);
      }
    });
  }

  /// Once the save has run: what was lost, a line each, for standard error
  /// once the terminal is restored.
  std::string Failures() const {
    std::string lines;
    for (const auto& line : failures_) lines += line + "\n";
    return lines;
  }

 private:
  std::once_flag once_;
  std::vector<std::string> failures_;  // written inside once_ only
  std::shared_ptr<Tracker> tracker_;
  std::shared_ptr<CurrentConfig> config_;
};

// Leaves the terminal as the shell expects it (cooked mode, main screen,
// visible cursor) and ends the process. It runs on the signal thread, from
// which main cannot be returned: nothing is saved yet, nothing to lose.
[[noreturn]] void exitRestoringTerminal(const std::optional<termios>& saved, int status) {
  if (saved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &*saved);
  const std::string reset = term::RestoreSequence(true);
  (void)!write(STDOUT_FILENO, reset.data(), reset.size());
  _exit(status);
}

// How long the end waits for the housekeeping's last jobs.
constexpr std::chrono::seconds kQuitWait{2};
// How long the end waits for each network loop (the web server's, the tally
// links') and for the interface's threads left running.
constexpr std::chrono::seconds kLoopWait{2};
// How long the last messages may wait for a terminal that takes no output
// (a frozen remote session) before the program ends without them.
constexpr std::chrono::seconds kMessageWait{1};

// Writes `err` to standard error and what waits in standard output's buffer
// on a thread of its own, and waits for it at most kMessageWait: true when it
// ended and was joined. Otherwise it is detached, blocked on a terminal that
// takes nothing, and the process must end without it.
bool writeWithin(std::string err) {
  auto done = std::make_shared<std::promise<void>>();
  auto written = done->get_future();
  std::thread writer([err = std::move(err), done] {
    std::fputs(err.c_str(), stderr);
    std::fflush(stdout);
    done->set_value();
  });
  if (written.wait_for(kMessageWait) != std::future_status::ready) {
    writer.detach();
    return false;
  }
  writer.join();
  return true;
}

// Ends the network: the web server's loop (closing its connections) and the
// tally links' loop, each waited for at most kLoopWait; the source is closed
// already. True when both ended.
bool stopNetwork(WebServer& web) {
  const bool webEnded = web.Stop(kLoopWait);
  const bool linksEnded = SharedNetworkLoop().Stop(kLoopWait);
  return webEnded && linksEnded;
}

// The end once the figures are saved: returning from main when every thread
// the program waits for has ended, so that destructors (and a leak check) run
// as in any program; `_exit` when one did not within its bound, since
// destroying what it uses under it would be worse than not cleaning up.
int endProgram(bool everythingEnded, int status) {
  if (!everythingEnded) _exit(status);
  return status;
}

// The service's run: no interface, the log on standard error. Its end saves
// the figures only: without an editor the configuration cannot have changed,
// and a service's configuration folder is usually read-only.
int runHeadlessToEnd(Housekeeper& housekeeper, Reloader& reloader, const Tracker& tracker) {
  int status = RunHeadless(housekeeper, reloader);
  housekeeper.Close();
  const bool flushed = housekeeper.Flush(kQuitWait);
  if (auto closed = closeCutLog(tracker); !closed) {
    Logf("Error writing cut log: {}", closed.error().message);
  }
  if (auto saved = reloader.SaveFigures(); !saved) {
    Logf("Error saving statistics: {}", saved.error().message);
  }
  const bool networkEnded = stopNetwork(*reloader.Web());
  return endProgram(flushed && networkEnded, status);
}

// The configured tally source, not yet connected; a loaded configuration
// names one of the table's sources.
std::shared_ptr<TallySource> newSource(const Config& config) {
  return FindSourceKind(config.Source)->Create(config);
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.exitStatus >= 0) {
    std::fputs(parsed.output.c_str(), parsed.exitStatus == 0 ? stdout : stderr);
    return parsed.exitStatus;
  }
  const Options options = parsed.options;

  // The service's reload command: ask, wait for the answer, end.
  if (options.reloadPid > 0) {
    if (auto asked = RequestReload(static_cast<pid_t>(options.reloadPid)); !asked) {
      std::fprintf(stderr, "Error: %s\n", asked.error().message.c_str());
      return 1;
    }
    return 0;
  }

  // The after-show report of saved cut logs: no configuration, no lock.
  if (!options.reportFiles.empty()) {
    auto written = WriteReportOfLogs(options.reportFiles, ".");
    if (!written) {
      std::fprintf(stderr, "Error: %s\n", written.error().message.c_str());
      return 1;
    }
    std::printf("%s\n", written->c_str());
    return 0;
  }

  // One process per configuration, settled before anything is written or
  // installed: two starts never race on an update.
  auto instance = LockInstance(options.configPath);
  if (!instance) {
    std::fprintf(stderr, "Error: %s\n", instance.error().message.c_str());
    return 1;
  }

  // The release check runs before the signals are blocked: an interrupt during
  // a slow check or download ends the program at once (nothing to save yet),
  // and a restart hands the new executable the signal mask we started with.
  // The lock goes with the exec (its descriptors close there); the new
  // executable takes it again at once.
  if (!options.noUpdate) CheckForUpdate(argv);

  // Before any thread starts, so that only the signal thread receives them.
  term::BlockSignals();

  // First run: the wizard writes the configuration file. Quitting it without
  // saving is not an error here; loading the missing file reports it. Without
  // a terminal there is nobody to answer it: a missing file is an error.
  if (!options.headless && PathNotExist(options.configPath)) {
    // A hang-up (the terminal went away) ends the wizard, as it would end any
    // terminal program: nothing is saved yet and nobody is left to answer.
    std::optional<termios> saved;
    if (termios t{}; tcgetattr(STDIN_FILENO, &t) == 0) saved = t;
    int hangup = term::Subscribe({SIGHUP}, [saved](int) { exitRestoringTerminal(saved, 1); });
    auto setup = RunSetup(options.configPath);
    term::Unsubscribe(hangup);
    if (!setup) {
      std::fprintf(stderr, "Error running setup: %s\n", setup.error().message.c_str());
      return 1;
    }
  }

  auto loaded = LoadConfig(options.configPath);
  if (!loaded) {
    std::fprintf(stderr, "Error loading config: %s\n", loaded.error().message.c_str());
    return options.headless ? kExitConfigError : 1;
  }
  const Config config = *loaded;

  auto source = newSource(config);
  auto tracker = NewTracker(source, config);

  // Web server: bound now, while the normal screen still shows its line,
  // then serving on its own thread; a taken port leaves the rest running.
  // It comes before the resume, which reads a long show's cut log for a
  // while: the pages answer meanwhile, and the resume raises the tracker's
  // version, so nothing built before it is served after.
  auto web = StartWebServer(tracker, config.WebPort, config.WebBind);

  // A session a crash cut short goes on, before anything can count anew:
  // the source is connected only after it (by the housekeeper).
  const ResumeOutcome resumed = ResumeAfterCrash(*tracker, config, DefaultClock()->Now());

  auto current = std::make_shared<CurrentConfig>(options.configPath, config);
  auto finalSave = std::make_shared<FinalSave>(tracker, current);

  // Connecting, the periodic save and the daily reset: on a thread of their
  // own, so that a terminal that takes no output holds none of them up.
  auto housekeeper = std::make_shared<Housekeeper>(tracker, config);
  housekeeper->Start();

  if (options.headless) {
    if (!resumed.Message.empty()) Logf("{}", resumed.Message);
    Reloader reloader(options.configPath, config, tracker, housekeeper, web, newSource,
                      [tracker](int64_t port, const std::string& bind) {
                        return StartWebServer(tracker, port, bind);
                      });
    return runHeadlessToEnd(*housekeeper, reloader, *tracker);
  }

  // The signal task: the first of interrupt, termination or hang-up saves;
  // the program itself keeps running until the interface ends.
  auto signalOnce = std::make_shared<std::once_flag>();
  int signalSub = term::Subscribe({SIGINT, SIGTERM, SIGHUP}, [finalSave, signalOnce](int) {
    std::call_once(*signalOnce, [&] { (*finalSave)(); });
  });

  // Interface: the program's main loop, until "q" or a signal ends it.
  model start = NewModel(tracker, config, options.configPath, current, housekeeper);
  if (!resumed.Message.empty()) {
    start.statusMsg = (resumed.Failed ? errorStyle : statusStyle).Render(resumed.Message);
  }
  auto ran = term::Run<model, tuiMsg>(std::move(start));

  // What the quit key asked for (its save) comes first; the source is closed
  // also when a signal ended the run.
  housekeeper->Close();
  const bool flushed = housekeeper->Flush(kQuitWait);
  (*finalSave)();
  term::Unsubscribe(signalSub);
  const bool networkEnded = stopNetwork(*web);
  const int status = ran ? 0 : 1;
  std::string messages = finalSave->Failures();
  if (!ran) messages += "Error running UI: " + ran.error().message + "\n";
  const bool written = writeWithin(std::move(messages));
  // Not waited for when the end is _exit anyway (a stuck terminal).
  return endProgram(flushed && networkEnded && written && term::WaitForLeftThreads(kLoopWait),
                    status);
}
