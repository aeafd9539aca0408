#include "network_loop.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace cutledger {

// The loop a test gives up on; external, so that the store to it is kept.
NetworkLoop* abandonedLoop = nullptr;

namespace {

using namespace std::chrono_literals;

TEST(NetworkLoop, RunAndWaitRunsOnTheLoopAndReturnsAfterIt) {
  NetworkLoop loop;
  bool onLoop = false;
  EXPECT_TRUE(loop.RunAndWait([&] { onLoop = loop.OnLoop(); }));
  EXPECT_TRUE(onLoop);
  EXPECT_FALSE(loop.OnLoop());
}

TEST(NetworkLoop, RunAndWaitFromAHandlerRunsAtOnce) {
  NetworkLoop loop;
  std::atomic<int> order = 0;
  loop.RunAndWait([&] {
    loop.RunAndWait([&] { order = 1; });  // would deadlock if it were queued
    if (order == 1) order = 2;
  });
  EXPECT_EQ(order, 2);
}

TEST(NetworkLoop, AFailingHandlerDoesNotEndTheLoop) {
  NetworkLoop loop;
  boost::asio::post(loop.Context(), [] { throw std::runtime_error("broken answer"); });
  bool ran = false;
  EXPECT_TRUE(loop.RunAndWait([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(NetworkLoop, StopEndsPendingTimersAndLaterJobsDoNotRun) {
  NetworkLoop loop;
  boost::asio::steady_timer timer(loop.Context(), 1h);
  timer.async_wait([](boost::system::error_code) {});
  EXPECT_TRUE(loop.Stop(10s));
  bool ran = false;
  EXPECT_FALSE(loop.RunAndWait([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(NetworkLoop, StopGivesUpOnAHandlerThatDoesNotReturn) {
  // Never destroyed: its thread is left running, as the program's own loop
  // is when the end gives up on it. A global keeps it reachable, so no leak
  // is reported, and nothing destroys it under the thread at exit.
  abandonedLoop = new NetworkLoop;
  NetworkLoop* loop = abandonedLoop;
  // Shared with the handler, which may look at them after the test returns.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  boost::asio::post(loop->Context(), [release, entered] {
    *entered = true;
    while (!*release) std::this_thread::sleep_for(1ms);
  });
  while (!*entered) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(loop->Stop(50ms));
  // The stuck handler holds the thread, yet a job asked for now is refused
  // at once instead of waiting for it.
  bool ran = false;
  EXPECT_FALSE(loop->RunAndWait([&] { ran = true; }));
  *release = true;
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace cutledger
