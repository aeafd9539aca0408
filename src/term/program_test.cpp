#include "term/program.h"

#include "term/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace cutledger::term {
namespace {

using namespace std::chrono_literals;

// Messages of the test program: keys, sizes, and numbered events from
// commands and timers.
struct Event {
  std::string what;
};
using Msg = std::variant<Key, WindowSize, Event>;

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Records everything it receives; what it does on a message is up to the test.
struct Recorder {
  std::vector<std::string> seen;
  std::vector<WindowSize> sizes;
  std::function<Cmd<Msg>()> init;
  std::function<Cmd<Msg>(Recorder&, const std::string&)> onEvent;
  bool quitOnQ = true;
  bool throwOnX = false;
  std::string frame = "ready";

  Cmd<Msg> Init() const { return init ? init() : Cmd<Msg>{}; }

  std::pair<Recorder, Cmd<Msg>> Update(const Msg& msg) const {
    Recorder next = *this;
    Cmd<Msg> cmd;
    if (const auto* k = std::get_if<Key>(&msg)) {
      next.seen.push_back(k->name);
      if (throwOnX && k->name == "x") throw std::runtime_error("broken update");
      if (quitOnQ && k->name == "q") {
        next.frame = "bye";
        cmd = Quit<Msg>();
      }
    } else if (const auto* s = std::get_if<WindowSize>(&msg)) {
      next.sizes.push_back(*s);
    } else {
      const std::string& what = std::get<Event>(msg).what;
      next.seen.push_back(what);
      if (onEvent) cmd = onEvent(next, what);
    }
    return {std::move(next), std::move(cmd)};
  }

  std::string View() const { return frame + "\nseen " + std::to_string(seen.size()) + "\n"; }
};

// A pseudo terminal whose output is collected on a thread of its own.
class Pty {
 public:
  Pty(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Pty() {
    close(slave_);
    reader_.join();  // the master reads EIO once the slave is closed
    close(master_);
  }

  Options options() const { return {slave_, slave_, true}; }
  void Type(std::string_view bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void SetSize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &ws);
  }
  int slave() const { return slave_; }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // Polls until the output contains `text` (generous for a loaded machine).
  bool WaitFor(std::string_view text) {
    for (int i = 0; i < 1000; ++i) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::mutex mu_;
  std::string out_;
  std::thread reader_;
};

// Runs the program on its own thread so the test can type while it runs.
std::future<Result<Recorder>> Start(Recorder r, Options o) {
  return std::async(std::launch::async, [r, o] { return Run<Recorder, Msg>(r, o); });
}

TEST(TermProgram, KeysArriveInOrderAndQuitDrawsTheLastFrame) {
  Pty pty(40, 10);
  auto run = Start(Recorder{}, pty.options());
  ASSERT_TRUE(pty.WaitFor("ready"));
  pty.Type("ab\x1b[A\r\x03\x1b[200~pasted\x1b[201~\xc3\xa4q");
  auto result = run.get();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->seen, (std::vector<std::string>{"a", "b", "up", "enter", "ctrl+c", "[pasted]",
                                                    "\xc3\xa4", "q"}));
  EXPECT_TRUE(pty.WaitFor("\x1b[?1049l"));
  const std::string out = pty.Output();
  EXPECT_TRUE(out.starts_with("\x1b[?1049h\x1b[?25l\x1b[?2004h")) << testing::PrintToString(out);
  const size_t bye = out.find("bye");
  ASSERT_NE(bye, std::string::npos);
  EXPECT_LT(bye, out.find("\x1b[?2004l\x1b[?25h\x1b[?1049l"));
}

TEST(TermProgram, LoneEscapeBecomesEscAfterAShortWait) {
  Pty pty(40, 10);
  auto run = Start(Recorder{}, pty.options());
  ASSERT_TRUE(pty.WaitFor("ready"));
  pty.Type("\x1b");
  ASSERT_TRUE(pty.WaitFor("seen 1"));
  pty.Type("q");
  auto result = run.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->seen, (std::vector<std::string>{"esc", "q"}));
}

TEST(TermProgram, TerminalModeIsRestored) {
  Pty pty(40, 10);
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  auto run = Start(Recorder{}, pty.options());
  ASSERT_TRUE(pty.WaitFor("ready"));
  termios during{};
  ASSERT_EQ(tcgetattr(pty.slave(), &during), 0);
  EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u);  // ctrl+c is a key, not a signal
  pty.Type("q");
  ASSERT_TRUE(run.get().has_value());
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(TermProgram, ExceptionInUpdateRestoresTheTerminalAndPropagates) {
  Pty pty(40, 10);
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  Recorder r;
  r.throwOnX = true;
  auto run = Start(r, pty.options());
  ASSERT_TRUE(pty.WaitFor("ready"));
  pty.Type("x");
  EXPECT_THROW(run.get(), std::runtime_error);
  EXPECT_TRUE(pty.WaitFor("\x1b[?25h\x1b[?1049l"));
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// Signals reach the runtime through the one signal thread, which sees them
// only when every thread blocks them, as main arranges first thing. A fresh
// child process (the death-test machinery re-runs this binary) gives that.
class TermProgramSignals : public testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// In the child: runs the program, sends `signo` once it is drawn, waits up
// to `window` for the run to end, types `after` and reports the outcome on
// standard error; exit status 0 for a normal end, 1 for an error. A signal
// that ends the run gets a generous window (a loaded machine may take a
// while); one that must not gets a short one, as nothing is to happen.
[[noreturn]] void RunWithSignal(int signo, std::chrono::milliseconds window,
                                std::string_view after = "") {
  BlockSignals();
  Pty pty(40, 10);
  auto run = Start(Recorder{}, pty.options());
  if (!pty.WaitFor("ready")) _exit(3);
  kill(getpid(), signo);
  if (run.wait_for(window) == std::future_status::ready) std::fprintf(stderr, "ended by signal\n");
  pty.Type(after);
  auto result = run.get();
  if (pty.WaitFor("\x1b[?1049l")) std::fprintf(stderr, "terminal restored\n");
  std::fprintf(stderr, "result: %s\n", result ? "ok" : result.error().message.c_str());
  _exit(result ? 0 : 1);
}

TEST_F(TermProgramSignals, InterruptEndsTheRunWithAnError) {
  EXPECT_EXIT(RunWithSignal(SIGINT, 30s), testing::ExitedWithCode(1),
              "ended by signal\nterminal restored\nresult: program was interrupted");
}

TEST_F(TermProgramSignals, TerminationEndsTheRunNormally) {
  EXPECT_EXIT(RunWithSignal(SIGTERM, 30s), testing::ExitedWithCode(0),
              "ended by signal\nterminal restored\nresult: ok");
}

TEST_F(TermProgramSignals, HangUpDoesNotEndTheRun) {
  EXPECT_EXIT(RunWithSignal(SIGHUP, 300ms, "q"), testing::ExitedWithCode(0),
              "^terminal restored\nresult: ok");
}

size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

[[noreturn]] void ResizeChild() {
  BlockSignals();
  Pty pty(40, 10);
  auto run = Start(Recorder{}, pty.options());
  if (!pty.WaitFor("ready")) _exit(3);
  std::fprintf(stderr, "clears %zu\n", Count(pty.Output(), "\x1b[2J"));
  pty.SetSize(60, 20);
  kill(getpid(), SIGWINCH);
  for (int i = 0; i < 1000 && Count(pty.Output(), "\x1b[2J") < 2; ++i)
    std::this_thread::sleep_for(10ms);
  std::fprintf(stderr, "clears %zu\n", Count(pty.Output(), "\x1b[2J"));
  pty.Type("q");
  auto result = run.get();
  if (!result) _exit(1);
  for (const WindowSize& s : result->sizes) std::fprintf(stderr, "size %dx%d\n", s.width, s.height);
  _exit(0);
}

TEST_F(TermProgramSignals, WindowSizeAtStartAndAfterResizeWithFullRepaint) {
  EXPECT_EXIT(ResizeChild(), testing::ExitedWithCode(0),
              "clears 1\nclears 2\nsize 40x10\nsize 60x20\n");
}

TEST(TermProgram, BlockingCommandDoesNotHoldUpOthersOrTheEnd) {
  Pty pty(40, 10);
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Recorder r;
  r.init = [released, finished] {
    return Batch<Msg>({Cmd<Msg>::Run([released, finished]() -> std::optional<Msg> {
                         released.wait();  // a connect to a switcher that does not answer
                         finished->store(true);
                         return Msg(Event{"late"});
                       }),
                       Cmd<Msg>::Run([] { return std::optional<Msg>(Event{"quick"}); })});
  };
  r.onEvent = [](Recorder&, const std::string& what) {
    return what == "quick" ? Quit<Msg>() : Cmd<Msg>{};
  };
  auto run = Start(r, pty.options());
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  auto result = run.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->seen, std::vector<std::string>{"quick"});
  EXPECT_FALSE(finished->load());
  release->set_value();
  for (int i = 0; i < 1000 && !finished->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished->load());
}

TEST(TermProgram, TimersFireInDueOrderOnOneThread) {
  Pty pty(40, 10);
  const size_t baseline = ThreadCount();
  constexpr int kTicks = 200;
  auto maxThreads = std::make_shared<std::atomic<size_t>>(0);
  Recorder r;
  r.init = [] {
    std::vector<Cmd<Msg>> cmds;
    cmds.push_back(Tick<Msg>(300ms, [](auto) { return Msg(Event{"slow"}); }));
    for (int i = 0; i < kTicks; ++i)
      cmds.push_back(Tick<Msg>(5ms, [](auto) { return Msg(Event{"tick"}); }));
    return Batch<Msg>(std::move(cmds));
  };
  r.onEvent = [maxThreads](Recorder&, const std::string& what) {
    size_t now = ThreadCount();
    if (now > maxThreads->load()) maxThreads->store(now);
    return what == "slow" ? Quit<Msg>() : Cmd<Msg>{};
  };
  auto run = Start(r, pty.options());
  auto result = run.get();
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->seen.size(), size_t{kTicks + 1});
  EXPECT_EQ(result->seen.back(), "slow");
  // The run's own threads: the program thread (std::async), input, timer and
  // perhaps the signal thread; never one per timer.
  EXPECT_LE(maxThreads->load(), baseline + 5);
}

TEST(TermProgram, FailingCommandEndsTheRunWithItsError) {
  Pty pty(40, 10);
  Recorder r;
  r.init = [] {
    return Cmd<Msg>::Run([]() -> std::optional<Msg> { throw std::runtime_error("boom"); });
  };
  auto result = Start(r, pty.options()).get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "command failed: boom");
}

TEST(TermProgram, QuitFromInitStillDrawsAndRestores) {
  Pty pty(40, 10);
  Recorder r;
  r.frame = "only frame";
  r.init = [] { return Quit<Msg>(); };
  ASSERT_TRUE(Start(r, pty.options()).get().has_value());
  EXPECT_TRUE(pty.WaitFor("\x1b[?1049l"));
  EXPECT_NE(pty.Output().find("only frame"), std::string::npos);
}

TEST(TermProgram, RunsWithoutATerminal) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  auto run = Start(Recorder{}, Options{in[0], out[1], false});
  ASSERT_EQ(write(in[1], "hq", 2), 2);
  auto result = run.get();
  close(out[1]);
  std::string written;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) written.append(buf, size_t(n));
  for (int fd : {in[0], in[1], out[0]}) close(fd);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->seen, (std::vector<std::string>{"h", "q"}));
  ASSERT_EQ(result->sizes.size(), 1u);
  EXPECT_EQ(result->sizes[0].width, 0);
  EXPECT_NE(written.find("bye"), std::string::npos);
}

// A terminal that takes no output (a frozen remote session) must not hold up
// the loop: updates go on, only the newest frame waits, and the end of the
// run gives the terminal up after a moment instead of waiting for it.
TEST(TermProgram, TerminalThatTakesNoOutputHoldsNothingUp) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 200;
  ws.ws_row = 50;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  constexpr size_t kEvents = 300;
  Recorder r;
  r.init = [] { return Cmd<Msg>::Run([] { return std::optional<Msg>(Event{"e"}); }); };
  r.onEvent = [](Recorder& next, const std::string&) {
    // Every line of every frame changes, so each frame is kilobytes of output.
    next.frame.clear();
    for (int line = 0; line < 48; ++line)
      next.frame +=
          std::string(150, char('a' + next.seen.size() % 26)) + std::to_string(line) + "\n";
    if (next.seen.size() == kEvents) return Quit<Msg>();
    return Cmd<Msg>::Run([] { return std::optional<Msg>(Event{"e"}); });
  };
  auto run = Start(r, Options{slave, slave, true});
  const bool ended = run.wait_for(30s) == std::future_status::ready;
  // The writer given up on is still in its write: the program's end must
  // not take it for ended.
  const bool writerLeft = ended && !WaitForLeftThreads(0ms);
  close(master);  // lets a run stuck in a write go, so that a failure ends
  ASSERT_TRUE(ended);
  EXPECT_TRUE(writerLeft);
  EXPECT_TRUE(WaitForLeftThreads(30s)) << "a write to a closed terminal ends the writer";
  auto result = run.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->seen.size(), kEvents);
  // The slave stays open: the writer that was given up on may still be in
  // its last write, and a closed number could be reused under it.
}

// A command still running when the run ends (a connect to an absent peer)
// does not hold the run up; the program's end is told it is left until it
// has ended, and a run on a terminal that took everything leaves nothing.
TEST(TermProgram, ThreadsLeftByARunAreWaitedForByTheEnd) {
  Pty pty(40, 10);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  Recorder r;
  r.init = [released] {
    return Cmd<Msg>::Run([released] {
      released.wait();
      return std::optional<Msg>(Event{"late"});
    });
  };
  auto run = Start(r, pty.options());
  ASSERT_TRUE(pty.WaitFor("ready"));
  pty.Type("q");
  ASSERT_TRUE(run.get().has_value());
  EXPECT_FALSE(WaitForLeftThreads(0ms)) << "the command still runs";
  release->set_value();
  EXPECT_TRUE(WaitForLeftThreads(30s));
}

}  // namespace
}  // namespace cutledger::term
