#pragma once
// The one thread that runs the program's network: every connection, datagram
// socket and network timer is an asio object on this loop's context. Handlers
// must never block: a handler that waits holds up every other link.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace cutledger {

class NetworkLoop {
 public:
  /// Starts the loop's thread; it runs until `Stop`.
  NetworkLoop();
  /// Stops the loop, waiting for its thread at most `kStopWait`.
  ~NetworkLoop();
  NetworkLoop(const NetworkLoop&) = delete;
  NetworkLoop& operator=(const NetworkLoop&) = delete;

  boost::asio::io_context& Context() { return io_; }

  /// True on the loop's own thread (inside a handler).
  bool OnLoop() const { return std::this_thread::get_id() == threadId_; }

  /// Runs `job` on the loop and returns once it has run: at once when called
  /// on the loop itself, not at all once the loop is stopping (then false,
  /// without waiting, even when `Stop` gave up on a stuck handler).
  /// Owners use it to start and to end their links without a lock shared
  /// with the handlers.
  bool RunAndWait(const std::function<void()>& job);

  /// Ends the loop: handlers not yet run are dropped, the thread is waited
  /// for at most `bound`. False when a handler did not return in time; the
  /// thread is then left to end with the process, so only a loop that is
  /// never destroyed (the shared one) may be given up on.
  bool Stop(std::chrono::milliseconds bound);

  /// How long the destructor waits for the thread.
  static constexpr std::chrono::seconds kStopWait{2};

 private:
  void run();

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::mutex mu_;
  std::condition_variable changed_;  // a job has run, or the thread ended
  bool stopping_ = false;            // Stop was called: jobs not yet begun never run
  bool ended_ = false;
  std::thread thread_;
  std::thread::id threadId_;
};

/// The process's network loop, started on first use. Its end is `Stop`ped by
/// the program's end with a bound.
NetworkLoop& SharedNetworkLoop();

}  // namespace cutledger
