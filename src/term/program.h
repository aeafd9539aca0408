#pragma once
// A small model/update/view runtime for full-screen terminal programs.
//
// A model is a value type offering
//   Cmd<Msg> Init() const;
//   std::pair<Model, Cmd<Msg>> Update(const Msg& msg) const;
//   std::string View() const;
// where Msg is the application's std::variant, which holds term::Key (and may
// hold term::WindowSize). One thread owns the model: messages are delivered one
// at a time and View is drawn after every Update. Commands run off that thread
// and may yield one message each.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace cutledger::term {

/// A key press by name: "a", " ", "enter", "ctrl+c", "alt+x", "[pasted text]".
struct Key {
  std::string name;
};

/// The terminal's size, delivered at start and after every resize.
struct WindowSize {
  int width = 0;
  int height = 0;
};

/// Work for the runtime: background tasks, one-shot timers and the quit order.
template <class Msg>
struct Cmd {
  using Task = std::function<std::optional<Msg>()>;
  using TimerFn = std::function<Msg(std::chrono::system_clock::time_point)>;
  struct Part {
    enum Kind { kRun, kTimer, kQuit } kind = kRun;
    Task task;                                    // kRun: runs on a background task
    std::chrono::nanoseconds delay{0};            // kTimer: fires once after delay
    TimerFn timer;                                // kTimer: builds the message
    std::chrono::steady_clock::time_point due{};  // kTimer: set when created
  };
  std::vector<Part> parts;

  bool empty() const { return parts.empty(); }

  /// A background task that may yield one message.
  static Cmd Run(Task task) {
    Cmd c;
    c.parts.push_back(Part{Part::kRun, std::move(task), {}, {}, {}});
    return c;
  }
};

/// All commands at once, run concurrently.
template <class Msg>
Cmd<Msg> Batch(std::vector<Cmd<Msg>> cmds) {
  Cmd<Msg> out;
  for (auto& c : cmds)
    for (auto& p : c.parts) out.parts.push_back(std::move(p));
  return out;
}

/// A one-shot timer started now (when the command is created) that delivers
/// fn(time it fired) after `delay`. All timers share one timer thread.
template <class Msg>
Cmd<Msg> Tick(std::chrono::nanoseconds delay, typename Cmd<Msg>::TimerFn fn) {
  Cmd<Msg> c;
  typename Cmd<Msg>::Part p;
  p.kind = Cmd<Msg>::Part::kTimer;
  p.delay = delay;
  p.timer = std::move(fn);
  p.due = std::chrono::steady_clock::now() + delay;
  c.parts.push_back(std::move(p));
  return c;
}

/// Ends the run after the current update: the last frame is drawn, the
/// terminal restored, and Run returns the final model.
template <class Msg>
Cmd<Msg> Quit() {
  Cmd<Msg> c;
  typename Cmd<Msg>::Part p;
  p.kind = Cmd<Msg>::Part::kQuit;
  c.parts.push_back(std::move(p));
  return c;
}

/// How Run uses the terminal.
struct Options {
  int inputFd = 0;
  int outputFd = 1;
  bool altScreen = true;
};

/// The bytes that leave the terminal as a shell expects it after a run:
/// bracketed paste off, the cursor shown, and back on the main screen (or,
/// without the alternate screen, a line end so the shell starts afresh).
std::string RestoreSequence(bool altScreen);

/// Waits at most `limit` for the threads that ended runs left to end on
/// their own (the frame writer of a terminal that took no output, a command
/// still running); true when none is left. A program that returns from main
/// asks it first: a thread still running then would meet objects destroyed.
bool WaitForLeftThreads(std::chrono::nanoseconds limit);

/// Runs the program until a Quit command, an interrupt signal (error
/// "program was interrupted") or a termination signal (normal end). The
/// terminal is restored on every way out. Defined in program_run.h.
template <class Model, class Msg>
Result<Model> Run(Model initial, Options options = {});

}  // namespace cutledger::term

#include "term/program_run.h"  // IWYU pragma: export
