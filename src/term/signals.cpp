#include "signals.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace cutledger::term {
namespace {

sigset_t watchedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&set, s);
  return set;
}

struct Subscriber {
  int id;
  std::vector<int> signals;
  SignalInfoHandler handler;
};

struct Registry {
  std::recursive_mutex mu;  // held while handlers run; a handler may unsubscribe
  std::vector<Subscriber> subscribers;
  int nextID = 1;
  std::once_flag started;
};

Registry& registry() {
  // Never destroyed: the signal thread waits in sigwait until the process
  // ends, also while a normal end runs the destructors of static objects.
  static Registry* r = new Registry;
  return *r;
}

void dispatch(const siginfo_t& info) {
  const int signo = info.si_signo;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // A copy: handlers may unsubscribe themselves while we iterate.
  auto subscribers = r.subscribers;
  for (const auto& s : subscribers) {
    if (std::ranges::find(s.signals, signo) == s.signals.end()) continue;
    bool stillSubscribed =
        std::ranges::any_of(r.subscribers, [&](const Subscriber& x) { return x.id == s.id; });
    if (stillSubscribed) s.handler(info);
  }
}

void signalLoop() {
  sigset_t set = watchedSet();
  for (;;) {
    siginfo_t info{};
    if (sigwaitinfo(&set, &info) > 0) dispatch(info);
  }
}

}  // namespace

void BlockSignals() {
  sigset_t set = watchedSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int Subscribe(std::initializer_list<int> signals, SignalHandler handler) {
  return SubscribeWithInfo(
      signals, [handler = std::move(handler)](const siginfo_t& info) { handler(info.si_signo); });
}

int SubscribeWithInfo(std::initializer_list<int> signals, SignalInfoHandler handler) {
  auto& r = registry();
  std::call_once(r.started, [] {
    BlockSignals();  // the signal thread inherits the mask of its creator
    std::thread(signalLoop).detach();
  });
  std::lock_guard lock(r.mu);
  int id = r.nextID++;
  r.subscribers.push_back({id, std::vector<int>(signals), std::move(handler)});
  return id;
}

void Unsubscribe(int id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.subscribers, [&](const Subscriber& s) { return s.id == id; });
}

}  // namespace cutledger::term
