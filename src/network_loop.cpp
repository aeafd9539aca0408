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
  auto ran = std::make_shared<bool>(false);
  boost::asio::post(io_, [this, &job, ran] {
    job();
    std::lock_guard lock(mu_);
    *ran = true;
    changed_.notify_all();
  });
  // A loop stopped meanwhile never runs the job.
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return *ran || ended_; });
  return *ran;
}

bool NetworkLoop::Stop(std::chrono::milliseconds bound) {
  if (!thread_.joinable()) return true;
  work_.reset();
  io_.stop();
  if (OnLoop()) {
    // Stopped from one of its own handlers: the thread ends after it.
    thread_.detach();
    return true;
  }
  std::unique_lock lock(mu_);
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
