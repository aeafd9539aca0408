#include "clock_timer.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "fake_clock_test.h"

namespace cutledger {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Waits up to many seconds for `done`: for work of the loop, not of the clock.
template <class Pred>
bool eventually(Pred done) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
    if (done()) return true;
  }
  return done();
}

struct ClockTimerByHand : ::testing::Test {
  // Moves the clock and returns once the loop has run what came due.
  void Advance(Duration d) {
    clock->Advance(d);
    loop.RunAndWait([] {});
  }
  std::chrono::steady_clock::time_point In(Duration d) { return clock->Now().mono + d; }

  NetworkLoop loop;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::atomic<int> fired{0};
  ClockTimer timer{loop, clock, [this] { ++fired; }};
};

TEST_F(ClockTimerByHand, FiresOnceWhenAMoveReachesTheDeadline) {
  timer.WakeBy(In(100ms));
  loop.RunAndWait([] {});
  Advance(99ms);
  EXPECT_EQ(fired, 0);
  Advance(1ms);
  EXPECT_EQ(fired, 1);
  Advance(1h);
  EXPECT_EQ(fired, 1);  // a wake is asked for again after each
}

TEST_F(ClockTimerByHand, TheEarliestWakeWins) {
  timer.WakeBy(In(100ms));
  timer.WakeBy(In(30ms));   // sooner: replaces
  timer.WakeBy(In(200ms));  // later: the sooner one stays
  loop.RunAndWait([] {});
  Advance(30ms);
  EXPECT_EQ(fired, 1);
  Advance(200ms);
  EXPECT_EQ(fired, 1);
}

TEST_F(ClockTimerByHand, ADeadlineAlreadyReachedFiresFromTheLoop) {
  loop.RunAndWait([&] {
    timer.WakeBy(In(0ms));
    EXPECT_EQ(fired, 0);  // never inside the caller, who may hold its own lock
  });
  EXPECT_TRUE(eventually([&] { return fired == 1; }));
}

TEST_F(ClockTimerByHand, GoneTimerNeverFires) {
  auto gone = std::make_unique<ClockTimer>(loop, clock, [this] { fired += 10; });
  gone->WakeBy(In(10ms));
  gone.reset();
  Advance(1s);
  EXPECT_EQ(fired, 0);
}

TEST(ClockTimer, FollowsTheRealClock) {
  NetworkLoop loop;
  std::atomic<bool> fired = false;
  ClockTimer timer(loop, DefaultClock(), [&] { fired = true; });
  timer.WakeBy(std::chrono::steady_clock::now() + 20ms);
  EXPECT_TRUE(eventually([&] { return fired.load(); }));
}

}  // namespace
}  // namespace cutledger
