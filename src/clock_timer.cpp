#include "clock_timer.h"

#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace cutledger {

// What the handlers reach; touched on the loop only.
struct clockTimerState {
  clockTimerState(boost::asio::io_context& io, std::shared_ptr<Clock> c, std::function<void()> d)
      : timer(io), clock(std::move(c)), due(std::move(d)) {}

  boost::asio::steady_timer timer;
  std::shared_ptr<Clock> clock;
  std::function<void()> due;  // emptied when the owner goes
  std::optional<std::chrono::steady_clock::time_point> pending;
  bool byHand = false;  // the clock moves only by hand: its moves wake, not a real timer
};

namespace {

using statePtr = std::shared_ptr<clockTimerState>;

void fireIfDue(const statePtr& s) {
  if (!s->due || !s->pending || s->clock->Now().mono < *s->pending) return;
  s->pending.reset();
  s->due();
}

void wakeBy(const statePtr& s, std::chrono::steady_clock::time_point deadline) {
  if (!s->due || (s->pending && *s->pending <= deadline)) return;
  s->pending = deadline;
  if (s->byHand) {
    // Already reached: fire from the loop's queue, never inside the caller.
    if (s->clock->Now().mono >= deadline) {
      boost::asio::post(s->timer.get_executor(), [s] { fireIfDue(s); });
    }
    return;
  }
  // A wait replaced here ends as aborted; one that had already ended finds
  // the new deadline not reached yet.
  s->timer.expires_at(deadline);
  s->timer.async_wait([s](const boost::system::error_code& ec) {
    if (!ec) fireIfDue(s);
  });
}

}  // namespace

ClockTimer::ClockTimer(NetworkLoop& loop, std::shared_ptr<Clock> clock, std::function<void()> due)
    : loop_(loop),
      state_(std::make_shared<clockTimerState>(loop.Context(), clock, std::move(due))) {
  watch_ = clock->WatchMoves([&io = loop.Context(), weak = std::weak_ptr(state_)] {
    boost::asio::post(io, [weak] {
      if (statePtr s = weak.lock()) fireIfDue(s);
    });
  });
  state_->byHand = watch_ != nullptr;
}

ClockTimer::~ClockTimer() {
  watch_.reset();
  auto forget = [s = state_] {
    s->due = nullptr;
    s->pending.reset();
    s->timer.cancel();
  };
  // A loop that has stopped runs no handler any more.
  if (!loop_.RunAndWait(forget)) forget();
}

void ClockTimer::WakeBy(std::chrono::steady_clock::time_point deadline) {
  if (loop_.OnLoop()) {
    wakeBy(state_, deadline);
  } else {
    boost::asio::post(loop_.Context(), [s = state_, deadline] { wakeBy(s, deadline); });
  }
}

}  // namespace cutledger
