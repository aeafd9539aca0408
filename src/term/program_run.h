#pragma once
// The body of term::Run. The template drives the model on the calling thread;
// terminal ownership, input, timers and background work live in program_run.cpp.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "term/program.h"
#include "term/renderer.h"

namespace cutledger::term::detail {

/// Events the runtime itself hands to the loop.
enum class Control { kResize, kInterrupt, kTerminate };

/// The loop's queue. Shared with background work that may outlive the run:
/// once closed, everything posted is dropped.
template <class Msg>
class Inbox {
 public:
  using Item = std::variant<Msg, Control, Error>;

  void Post(Item item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }

  Item Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !items_.empty(); });
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool closed_ = false;
};

/// The terminal for the length of a run: raw mode, alternate screen, hidden
/// cursor and bracketed paste while it lasts, the input thread that turns
/// bytes into key names, the window-size and signal watch, and the renderer.
/// Everything is restored by Stop or the destructor, whichever comes first.
class Session {
 public:
  struct Hooks {
    std::function<void(std::string key)> key;
    std::function<void(Control)> control;
  };

  explicit Session(Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Takes over the terminal and starts delivering keys and events to `hooks`.
  Result<void> Start(Hooks hooks);
  /// The terminal's size now; zero when the output is not a terminal.
  WindowSize Size() const;
  /// Re-reads the size and repaints the next frame completely.
  void Resize();
  /// Draws a frame.
  void Draw(std::string frame);
  /// Gives the terminal back as it was found. Safe to call twice.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The one timer thread of a run: fires each callback once at its due time.
class Timers {
 public:
  Timers();
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  /// Calls `fire` on the timer thread at `due` (at once when it has passed).
  void Add(std::chrono::steady_clock::time_point due, std::function<void()> fire);

 private:
  void Loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  std::jthread thread_;
};

/// A small pool for background commands, which may block (a network connect).
/// Tasks still queued when the pool goes away are dropped; a running task
/// finishes on its own without holding up the end of the run.
class Workers {
 public:
  static constexpr size_t kMaxThreads = 4;

  Workers();
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Submit(std::function<void()> task);

 private:
  struct Shared;
  static void Work(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

/// Runs `fn`, turning an exception into an error for the loop.
template <class Fn>
auto Guard(Fn&& fn) -> std::variant<std::invoke_result_t<Fn>, Error> {
  using Out = std::variant<std::invoke_result_t<Fn>, Error>;
  try {
    return Out(std::in_place_index<0>, fn());
  } catch (const std::exception& e) {
    return Out(std::in_place_index<1>, Error{std::string("command failed: ") + e.what()});
  } catch (...) {
    return Out(std::in_place_index<1>, Error{"command failed"});
  }
}

template <class Model, class Msg>
class Loop {
 public:
  Loop(Model initial, Options options)
      : inbox_(std::make_shared<Inbox<Msg>>()), session_(options), model_(std::move(initial)) {}

  ~Loop() { inbox_->Close(); }

  /// Drops what is still queued and restores the terminal at once.
  void Shutdown() {
    inbox_->Close();
    session_.Stop();
  }

  Result<Model> Run() {
    const auto inbox = inbox_;
    auto started = session_.Start({
        [inbox](std::string key) { inbox->Post(Msg(Key{std::move(key)})); },
        [inbox](Control c) { inbox->Post(c); },
    });
    if (!started) return std::unexpected(started.error());

    bool quit = Dispatch(model_->Init());
    if (!quit) quit = DeliverSize();
    session_.Draw(model_->View());
    while (!quit) {
      auto item = inbox_->Wait();
      if (auto* msg = std::get_if<Msg>(&item)) {
        quit = Update(*msg);
      } else if (auto* err = std::get_if<Error>(&item)) {
        return std::unexpected(*err);
      } else {
        switch (std::get<Control>(item)) {
          case Control::kInterrupt: return std::unexpected(Error{"program was interrupted"});
          case Control::kTerminate: return std::move(*model_);
          case Control::kResize:
            session_.Resize();
            quit = DeliverSize();
            break;
        }
      }
      session_.Draw(model_->View());
    }
    return std::move(*model_);
  }

 private:
  bool Update(const Msg& msg) {
    auto [next, cmd] = model_->Update(msg);
    model_.emplace(std::move(next));
    return Dispatch(std::move(cmd));
  }

  bool DeliverSize() {
    if constexpr (std::is_constructible_v<Msg, WindowSize>) {
      return Update(Msg(session_.Size()));
    } else {
      return false;
    }
  }

  // Starts the command's parts; true when one of them is the quit order.
  bool Dispatch(Cmd<Msg> cmd) {
    bool quit = false;
    for (auto& part : cmd.parts) {
      switch (part.kind) {
        case Cmd<Msg>::Part::kRun:
          if (!part.task) break;
          workers_.Submit([inbox = inbox_, task = std::move(part.task)] {
            auto result = Guard([&] { return task(); });
            if (auto* err = std::get_if<Error>(&result)) {
              inbox->Post(std::move(*err));
            } else if (auto& msg = std::get<0>(result)) {
              inbox->Post(std::move(*msg));
            }
          });
          break;
        case Cmd<Msg>::Part::kTimer:
          if (!part.timer) break;
          timers_.Add(part.due, [inbox = inbox_, fn = std::move(part.timer)] {
            auto result = Guard([&] { return fn(std::chrono::system_clock::now()); });
            if (auto* err = std::get_if<Error>(&result)) {
              inbox->Post(std::move(*err));
            } else {
              inbox->Post(std::move(std::get<0>(result)));
            }
          });
          break;
        case Cmd<Msg>::Part::kQuit: quit = true; break;
      }
    }
    return quit;
  }

  // Destroyed in reverse: the pool lets go of its threads, the timer thread
  // is joined, then the terminal is restored.
  std::shared_ptr<Inbox<Msg>> inbox_;
  Session session_;
  Timers timers_;
  Workers workers_;
  std::optional<Model> model_;
};

}  // namespace cutledger::term::detail

namespace cutledger::term {

template <class Model, class Msg>
Result<Model> Run(Model initial, Options options) {
  // The loop's members restore the terminal as they are destroyed; an update
  // or a view that throws gets the terminal back before the exception goes on.
  detail::Loop<Model, Msg> loop(std::move(initial), options);
  try {
    return loop.Run();
  } catch (...) {
    loop.Shutdown();
    throw;
  }
}

}  // namespace cutledger::term
