#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "text.h"

namespace cutledger {
namespace {

// Enough for a long show's worth of reconnect messages; older lines are
// dropped (and counted) rather than letting memory grow without bound.
constexpr size_t kMaxHeldLines = 2000;

struct LogState {
  std::mutex mu;
  bool holding = false;
  std::deque<std::string> held;
  size_t dropped = 0;
};

LogState& state() {
  static LogState s;
  return s;
}

std::string timestamp() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm local;
  localtime_r(&now, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void writeStderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Standard error shares the interface's terminal when both are the same tty.
bool stderrIsInterfaceTerminal() {
  if (!isatty(STDERR_FILENO) || !isatty(STDOUT_FILENO)) return false;
  struct stat a, b;
  if (fstat(STDERR_FILENO, &a) != 0 || fstat(STDOUT_FILENO, &b) != 0) return false;
  return a.st_rdev == b.st_rdev;
}

}  // namespace

void LogLine(std::string_view line) {
  // Lines carry outside text (addresses, peers' errors): one line each, and
  // nothing in them may act on a terminal reading the log.
  std::string text = timestamp() + EscapeControls(line) + "\n";
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.holding) {
    writeStderr(text);
    return;
  }
  if (s.held.size() == kMaxHeldLines) {
    s.held.pop_front();
    ++s.dropped;
  }
  s.held.push_back(std::move(text));
}

void LogHoldBegin() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.holding = stderrIsInterfaceTerminal();
}

void LogHoldEnd() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.holding = false;
  if (s.dropped > 0) writeStderr(fmt::format("({} earlier log lines dropped)\n", s.dropped));
  for (const auto& line : s.held) writeStderr(line);
  s.held.clear();
  s.dropped = 0;
}

}  // namespace cutledger
