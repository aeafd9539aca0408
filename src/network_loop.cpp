#include "network_loop.h"

#include <exception>
#include <memory>

#include <boost/asio/post.hpp>

#include "log.h"

namespace cutledger {

NetworkLoop::NetworkLoop() {
  thread_ = std::thread([this] { run(); });
  threadId_ = thread_.get_id();
}

NetworkLoop::~NetworkLoop() { Stop(kStopWait); }

void NetworkLoop::run() {
  for (;;) {
    try {
      io_.run();
      break;
    } catch (const std::exception& e) {
      // A failing handler ends only its own operation; the loop goes on.
      Logf("[net] a network handler failed: {}", e.what());
    }
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

bool NetworkLoop::RunAndWait(const std::function<void()>& job) {
  if (OnLoop()) {
    job();
    return true;
  }
  struct progress {
    bool started = false;
    bool ran = false;
  };
  auto state = std::make_shared<progress>();
  boost::asio::post(io_, [this, &job, state] {
    {
      // A job that finds the loop stopping does not begin: its caller may
      // already have been told that it never runs.
      std::lock_guard lock(mu_);
      if (stopping_) return;
      state->started = true;
    }
    job();
    std::lock_guard lock(mu_);
    state->ran = true;
    changed_.notify_all();
  });
  // Once the loop is stopping, a job not yet begun never runs; one that has
  // begun is waited for.
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return state->ran || ended_ || (stopping_ && !state->started); });
  return state->ran;
}

bool NetworkLoop::Stop(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  if (stopping_) return ended_;
  stopping_ = true;
  changed_.notify_all();
  lock.unlock();
  work_.reset();
  io_.stop();
  if (OnLoop()) {
    // Stopped from one of its own handlers: the thread ends after it.
    thread_.detach();
    return true;
  }
  lock.lock();
  if (!changed_.wait_for(lock, bound, [this] { return ended_; })) {
    thread_.detach();
    return false;
  }
  lock.unlock();
  thread_.join();
  return true;
}

NetworkLoop& SharedNetworkLoop() {
  static NetworkLoop* loop = new NetworkLoop;  // never destroyed: ends with Stop
  return *loop;
}

}  // namespace cutledger
