#include "term/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <utility>

#include "log.h"
#include "term/keys.h"
#include "term/signals.h"

namespace cutledger::term::detail {
namespace {

using namespace std::chrono_literals;

// How long a lone ESC (or half a sequence) waits for the rest before it is
// taken as typed; a paste, which may arrive in pieces, waits longer.
constexpr int kEscapeWaitMs = 50;
constexpr int kPasteWaitMs = 500;
// Input held back at most while waiting for the end of a paste.
constexpr size_t kMaxPending = 1 << 20;

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the terminal is gone (hang-up): nothing to draw on
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

struct Pipe {
  int read = -1;
  int write = -1;

  Result<void> Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(SystemError("pipe", errno));
    read = fds[0];
    write = fds[1];
    return {};
  }
  void Close() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
    read = write = -1;
  }
};

// The runtime's threads that a run does not wait for: frame writers and the
// command pool's threads, counted from before they start until they have let
// go of everything they held. Never destroyed, as they may outlive main.
struct LiveThreads {
  std::mutex mu;
  std::condition_variable ended;
  int running = 0;
};

LiveThreads& liveThreads() {
  static LiveThreads* threads = new LiveThreads;
  return *threads;
}

// Counts a thread about to start; threadEnded is its very last step.
void threadStarting() {
  std::lock_guard lock(liveThreads().mu);
  ++liveThreads().running;
}

void threadEnded() {
  LiveThreads& threads = liveThreads();
  std::lock_guard lock(threads.mu);
  if (--threads.running == 0) threads.ended.notify_all();
}

// How long the end of a run waits for the terminal to take the last frame and
// the restoring sequences before it gives up on them.
constexpr auto kRestoreWait = 1s;

// Frames go to the terminal from a thread of their own: a terminal that does
// not take output (a frozen remote session, a hung window) blocks this thread
// and never the loop. While it is behind only the newest frame waits, and the
// renderer, which only this thread uses, repaints what changed against what
// was really written. Shared with its thread, which may outlive the session
// when the terminal never takes its bytes again.
class FrameWriter : public std::enable_shared_from_this<FrameWriter> {
 public:
  FrameWriter(int fd, bool altScreen)
      : fd_(fd), renderer_([fd](std::string_view bytes) { WriteAll(fd, bytes); }, altScreen) {}

  /// The writer's thread: joined once Finish has seen it end, detached when
  /// the terminal never took the last bytes (it may block there for good).
  std::thread Start() {
    threadStarting();
    return std::thread([self = shared_from_this()]() mutable {
      self->Loop();
      self.reset();
      threadEnded();
    });
  }
  /// Bytes written before any frame drawn later (the setup sequences).
  void Raw(std::string_view bytes) {
    Change([&] { raw_ += bytes; });
  }
  void Resize(size_t width, size_t height) {
    Change([&] { size_ = {width, height}; });
  }
  /// Replaces a frame that has not been written yet.
  void Frame(std::string frame) {
    Change([&] { frame_ = std::move(frame); });
  }
  /// Writes what waits and then `last`, and ends the thread; false when that
  /// has not happened within `limit` (the thread is then left to it).
  bool Finish(std::string last, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    finishing_ = true;
    last_ = std::move(last);
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [this] { return done_; });
  }

 private:
  template <class Fn>
  void Change(Fn&& change) {
    std::lock_guard lock(mu_);
    change();
    cv_.notify_all();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return !raw_.empty() || size_ || frame_ || finishing_; });
      std::string raw = std::exchange(raw_, {});
      auto size = std::exchange(size_, std::nullopt);
      auto frame = std::exchange(frame_, std::nullopt);
      const bool last = finishing_ && raw.empty() && !size && !frame;
      lock.unlock();
      if (last) {
        WriteAll(fd_, last_);
        lock.lock();
        done_ = true;
        cv_.notify_all();
        return;
      }
      WriteAll(fd_, raw);
      if (size) renderer_.Resize(size->first, size->second);
      if (frame) renderer_.Render(*frame);
      lock.lock();
    }
  }

  const int fd_;
  Renderer renderer_;  // only the writer's thread uses it
  std::mutex mu_;
  std::condition_variable cv_;
  std::string raw_;
  std::optional<std::pair<size_t, size_t>> size_;
  std::optional<std::string> frame_;
  bool finishing_ = false;
  std::string last_;
  bool done_ = false;
};

}  // namespace

struct Session::State {
  Options options;
  Hooks hooks;
  std::shared_ptr<FrameWriter> writer;
  std::thread writerThread;
  bool started = false;
  bool rawMode = false;
  termios saved{};
  Pipe wake;  // stops the input thread
  int signalSub = -1;
  std::thread input;

  explicit State(Options o)
      : options(o), writer(std::make_shared<FrameWriter>(o.outputFd, o.altScreen)) {}

  void ReadInput();
  void Deliver(std::string& pending, bool flush);
};

void Session::State::Deliver(std::string& pending, bool flush) {
  size_t start = 0;
  while (start < pending.size()) {
    DecodedKey k = DecodeKey(std::string_view(pending).substr(start), flush);
    if (k.used == 0) break;
    if (!k.name.empty()) hooks.key(std::move(k.name));
    start += k.used;
  }
  pending.erase(0, start);
}

void Session::State::ReadInput() {
  std::string pending;
  bool inputOpen = true;
  while (true) {
    pollfd fds[2] = {{wake.read, POLLIN, 0}, {inputOpen ? options.inputFd : -1, POLLIN, 0}};
    int timeout = -1;
    if (!pending.empty()) timeout = StartsPaste(pending) ? kPasteWaitMs : kEscapeWaitMs;
    const int n = poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (n == 0) {  // nothing more came: take what is there as typed
      Deliver(pending, true);
      continue;
    }
    if (fds[1].revents != 0) {
      char buf[4096];
      const ssize_t got = read(options.inputFd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // End of input or a terminal that hung up: keys stop, the program
        // goes on until something else ends it.
        Deliver(pending, true);
        inputOpen = false;
        continue;
      }
      pending.append(buf, static_cast<size_t>(got));
      Deliver(pending, pending.size() > kMaxPending);
    }
  }
}

Session::Session(Options options) : state_(std::make_unique<State>(options)) {}

Session::~Session() { Stop(); }

Result<void> Session::Start(Hooks hooks) {
  State& s = *state_;
  s.hooks = std::move(hooks);
  if (auto r = s.wake.Open(); !r) return r;

  if (isatty(s.options.inputFd) != 0) {
    if (tcgetattr(s.options.inputFd, &s.saved) != 0) {
      const int err = errno;
      s.wake.Close();
      return std::unexpected(SystemError("reading terminal mode", err));
    }
    termios raw = s.saved;
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(s.options.inputFd, TCSANOW, &raw) != 0) {
      const int err = errno;
      s.wake.Close();
      return std::unexpected(SystemError("setting raw mode", err));
    }
    s.rawMode = true;
  }
  s.started = true;
  LogHoldBegin();

  std::string setup;
  if (s.options.altScreen) setup += "\x1b[?1049h";
  setup += "\x1b[?25l\x1b[?2004h";
  s.writerThread = s.writer->Start();
  s.writer->Raw(setup);

  // A hang-up is left alone: the program goes on (and saves) without a terminal.
  Hooks* h = &s.hooks;
  s.signalSub = Subscribe({SIGINT, SIGTERM, SIGWINCH}, [h](int signo) {
    h->control(signo == SIGINT    ? Control::kInterrupt
               : signo == SIGTERM ? Control::kTerminate
                                  : Control::kResize);
  });

  Resize();
  s.input = std::thread([&s] { s.ReadInput(); });
  return {};
}

WindowSize Session::Size() const {
  winsize ws{};
  if (ioctl(state_->options.outputFd, TIOCGWINSZ, &ws) != 0 &&
      ioctl(state_->options.inputFd, TIOCGWINSZ, &ws) != 0)
    return {};
  return {ws.ws_col, ws.ws_row};
}

void Session::Resize() {
  const WindowSize size = Size();
  state_->writer->Resize(static_cast<size_t>(size.width), static_cast<size_t>(size.height));
}

void Session::Draw(std::string frame) { state_->writer->Frame(std::move(frame)); }

void Session::Stop() {
  State& s = *state_;
  if (!s.started) return;
  s.started = false;

  if (s.signalSub >= 0) Unsubscribe(s.signalSub);
  s.signalSub = -1;
  WriteAll(s.wake.write, "x");
  if (s.input.joinable()) s.input.join();
  s.wake.Close();

  // A terminal that takes no output gets its mode back all the same; the
  // sequences that would leave the alternate screen are given up on.
  if (s.writer->Finish(RestoreSequence(s.options.altScreen), kRestoreWait)) {
    s.writerThread.join();
  } else {
    s.writerThread.detach();
  }
  if (s.rawMode) tcsetattr(s.options.inputFd, TCSANOW, &s.saved);
  s.rawMode = false;
  LogHoldEnd();
}

Timers::Timers() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

Timers::~Timers() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Timers::Add(std::chrono::steady_clock::time_point due, std::function<void()> fire) {
  {
    std::lock_guard lock(mu_);
    due_.emplace(due, std::move(fire));
  }
  cv_.notify_one();
}

void Timers::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lock, stop, [this] { return !due_.empty(); });
      continue;
    }
    const auto next = due_.begin()->first;
    if (std::chrono::steady_clock::now() >= next) {
      auto fire = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      lock.unlock();
      fire();
      lock.lock();
      continue;
    }
    // Wake early when a sooner timer is added.
    cv_.wait_until(lock, stop, next, [this, next] { return due_.begin()->first < next; });
  }
}

struct Workers::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool closed = false;
  size_t threads = 0;
  size_t idle = 0;
};

Workers::Workers() : shared_(std::make_shared<Shared>()) {}

Workers::~Workers() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    shared_->tasks.clear();
  }
  shared_->cv.notify_all();
}

void Workers::Submit(std::function<void()> task) {
  bool spawn = false;
  {
    std::lock_guard lock(shared_->mu);
    shared_->tasks.push_back(std::move(task));
    if (shared_->idle < shared_->tasks.size() && shared_->threads < kMaxThreads) {
      ++shared_->threads;
      spawn = true;
    }
  }
  if (spawn) {
    // Detached: a task may block for long (a connect to an absent switcher),
    // and the run must be able to end without it. The program's end waits
    // for it a while (WaitForLeftThreads).
    threadStarting();
    std::thread([shared = shared_]() mutable {
      Work(std::move(shared));
      threadEnded();
    }).detach();
  } else {
    shared_->cv.notify_one();
  }
}

void Workers::Work(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mu);
  while (true) {
    ++shared->idle;
    shared->cv.wait(lock, [&] { return shared->closed || !shared->tasks.empty(); });
    --shared->idle;
    if (shared->closed) break;
    auto task = std::move(shared->tasks.front());
    shared->tasks.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
  --shared->threads;
}

}  // namespace cutledger::term::detail

namespace cutledger::term {

bool WaitForLeftThreads(std::chrono::nanoseconds limit) {
  detail::LiveThreads& threads = detail::liveThreads();
  std::unique_lock lock(threads.mu);
  return threads.ended.wait_for(lock, limit, [&] { return threads.running == 0; });
}

std::string RestoreSequence(bool altScreen) {
  std::string restore = "\x1b[?2004l\x1b[?25h";
  restore += altScreen ? "\x1b[?1049l" : "\r\n";
  return restore;
}

}  // namespace cutledger::term
