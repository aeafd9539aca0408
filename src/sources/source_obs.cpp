#include "sources/source_obs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "clock_timer.h"
#include "log.h"
#include "sources/obs_protocol.h"

namespace cutledger {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

// The largest message taken from OBS; its answers are a few kilobytes.
constexpr size_t kMaxMessage = 4 << 20;

// Messages waiting to be written on one connection. The requests in flight
// are bounded, so only a server that stops reading fills it.
constexpr size_t kMaxOutbox = 2 * kObsMaxInFlight + 8;

// How the first attempt after Connect ended.
enum class attempt { kPending, kSynced, kFailed, kRefused };

}  // namespace

// The network side: the connection, its reconnect timer and the settle
// timer on the network loop. Everything below runs on the loop except
// WaitFirst. Every handler holds the link and checks that its connection is
// still the current one, so that once the link has stopped nothing queued
// touches the owner.
class ObsSource::link : public std::enable_shared_from_this<link> {
 public:
  link(ObsSource& owner, const ObsOptions& options, NetworkLoop& loop)
      : owner_(owner),
        options_(options),
        io_(loop.Context()),
        resolver_(io_),
        delay_(options.retryInterval),
        retry_(loop, owner.clock_, [this] { retryDue(); }),
        settle_(loop, owner.clock_, [this] { settleDue(); }),
        watch_(loop, owner.clock_, [this] { watchDue(); }) {}

  // Starts connecting (on the loop).
  void Start() { open(); }

  // Waits at most `wait` for the first attempt's end (off the loop).
  attempt WaitFirst(std::chrono::milliseconds wait) {
    std::unique_lock lock(attemptMu_);
    attemptCv_.wait_for(lock, wait, [this] { return first_ != attempt::kPending; });
    return first_;
  }

  // Whether the current connection has read OBS's state; otherwise why the
  // last attempt failed (any thread).
  Result<void> State() const {
    std::lock_guard lock(attemptMu_);
    if (synced_) return {};
    if (!lastFailure_.empty()) return std::unexpected(Error{lastFailure_});
    return Fail("obs: no answer from {}:{} yet", options_.host, options_.port);
  }

  // Ends the link for good (on the loop); a Connect still waiting for the
  // first attempt is released.
  void Stop() {
    stopped_ = true;
    if (current_) {
      beast::error_code ignored;
      beast::get_lowest_layer(current_->ws).socket().close(ignored);
      current_.reset();
    }
    resolver_.cancel();
    retryAt_.reset();
    settleAt_.reset();
    settleBy_.reset();
    stepBy_.reset();
    finishAttempt(attempt::kFailed);
  }

  // OBS refused the password: the link has stopped trying.
  bool Refused() const { return refused_; }

 private:
  struct connection {
    connection(asio::io_context& io, std::string password) : ws(io), session(std::move(password)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::deque<std::string> outbox;
    // When the write in progress began: a server that takes nothing for the
    // link timeout is given up, whatever it still sends.
    std::optional<Steady::time_point> writingSince;
    ObsSession session;
    bool synced = false;
  };
  using connPtr = std::shared_ptr<connection>;

  void open() {
    if (stopped_) return;
    auto c = std::make_shared<connection>(io_, options_.password);
    current_ = c;
    resolver_.async_resolve(options_.host, std::to_string(options_.port),
                            [this, self = shared_from_this(), c](
                                beast::error_code ec, tcp::resolver::results_type found) {
                              if (c != current_) return;
                              if (ec) return fail(c, "resolve", ec);
                              connect(c, found);
                            });
  }

  void connect(const connPtr& c, const tcp::resolver::results_type& found) {
    beast::get_lowest_layer(c->ws).expires_after(options_.linkTimeout);
    beast::get_lowest_layer(c->ws).async_connect(
        found, [this, self = shared_from_this(), c](beast::error_code ec, const tcp::endpoint&) {
          if (c != current_) return;
          if (ec) return fail(c, "connect", ec);
          handshake(c);
        });
  }

  void handshake(const connPtr& c) {
    beast::get_lowest_layer(c->ws).expires_never();
    // A silent OBS is pinged at half the timeout and given up at its end.
    websocket::stream_base::timeout timeout{options_.linkTimeout, options_.linkTimeout, true};
    c->ws.set_option(timeout);
    c->ws.read_message_max(kMaxMessage);
    c->ws.text(true);
    std::string host = fmt::format("{}:{}", options_.host, options_.port);
    c->ws.async_handshake(host, "/", [this, self = shared_from_this(), c](beast::error_code ec) {
      if (c != current_) return;
      if (ec) return fail(c, "websocket handshake", ec);
      expect(c);
      read(c);
    });
  }

  void read(const connPtr& c) {
    c->ws.async_read(c->buffer, [this, self = shared_from_this(), c](beast::error_code ec, size_t) {
      if (c != current_) return;
      if (ec == websocket::error::closed && c->ws.reason().code == obsCloseAuthenticationFailed) {
        return refused(c);
      }
      if (ec) return fail(c, "read", ec);
      std::string text = beast::buffers_to_string(c->buffer.data());
      c->buffer.consume(c->buffer.size());
      receive(c, text);
    });
  }

  void receive(const connPtr& c, std::string_view text) {
    auto replies = c->session.Receive(text);
    if (!replies)
      return fail(
          c, fmt::format("{} from {}:{}", replies.error().message, options_.host, options_.port));
    for (auto& reply : *replies) {
      send(c, std::move(reply));
      if (c != current_) return;
    }
    if (!c->synced) expect(c);
    if (!c->synced && c->session.Synced()) {
      // A (new) session's first picture: what OBS shows now, handed over at
      // once; the same picture as before the outage is no cut.
      c->synced = true;
      c->session.TakeChanged();
      settleAt_.reset();
      settleBy_.reset();
      delay_ = options_.retryInterval;
      logged_.clear();
      setSynced(true, "");
      owner_.publish(c->session.ProgramScene(), c->session.ActiveInputs());
      finishAttempt(attempt::kSynced);
    } else if (c->synced && c->session.TakeChanged()) {
      settle(c);
    }
    // The change notice may have closed the source.
    if (c != current_) return;
    read(c);
  }

  void send(const connPtr& c, std::string message) {
    if (c->outbox.size() >= kMaxOutbox) {
      return fail(c, fmt::format("obs: {}:{} takes no messages", options_.host, options_.port));
    }
    c->outbox.push_back(std::move(message));
    if (c->outbox.size() == 1) writeNext(c);
  }

  void writeNext(const connPtr& c) {
    c->writingSince = clockNow();
    watch_.WakeBy(*c->writingSince + options_.linkTimeout);
    c->ws.async_write(asio::buffer(c->outbox.front()),
                      [this, self = shared_from_this(), c](beast::error_code ec, size_t) {
                        if (c != current_) return;
                        if (ec) return fail(c, "write", ec);
                        c->writingSince.reset();
                        c->outbox.pop_front();
                        if (!c->outbox.empty()) writeNext(c);
                      });
  }

  // Until OBS's state is read, each step of the handshake (the Hello, then
  // Identified, then the answers to the state requests) must come within
  // the link timeout: a server that accepts and then says nothing would
  // otherwise hold the link for ever, since it answers the pings.
  void expect(const connPtr& c) {
    std::string_view awaited = !c->session.HelloSeen()    ? "Hello"
                               : !c->session.Identified() ? "Identified"
                               : !c->session.Synced()     ? "answer to the state requests"
                                                          : "";
    if (awaited.empty()) {
      stepBy_.reset();
    } else if (awaited != awaited_ || !stepBy_) {
      awaited_ = awaited;
      stepBy_ = clockNow() + options_.linkTimeout;
      watch_.WakeBy(*stepBy_);
    }
  }

  // The watch timer woke: a handshake step or a write that has taken longer
  // than the link timeout ends the connection.
  void watchDue() {
    if (stopped_ || !current_) return;
    const connPtr c = current_;
    const Steady::time_point now = clockNow();
    const double seconds = std::chrono::duration<double>(options_.linkTimeout).count();
    if (stepBy_ && now >= *stepBy_) {
      stepBy_.reset();
      return fail(c, fmt::format("obs: no {} from {}:{} within {:g} s", awaited_, options_.host,
                                 options_.port, seconds));
    }
    const auto writeBy =
        c->writingSince ? std::optional(*c->writingSince + options_.linkTimeout) : std::nullopt;
    if (writeBy && now >= *writeBy) {
      return fail(c, fmt::format("obs: {}:{} took no data for {:g} s", options_.host, options_.port,
                                 seconds));
    }
    if (stepBy_) watch_.WakeBy(*stepBy_);
    if (writeBy) watch_.WakeBy(*writeBy);
  }

  // A change is pending: it is handed over once the events stop for
  // settleQuiet, at the latest settleLongest after the first of them.
  void settle(const connPtr&) {
    Steady::time_point now = clockNow();
    if (!settleBy_) settleBy_ = now + options_.settleLongest;
    settleAt_ = std::min(now + options_.settleQuiet, *settleBy_);
    settle_.WakeBy(*settleAt_);
  }

  // The settle timer woke: the pending change is handed over when its time
  // has come. The connection that made it is still the current one, since
  // dropping it forgets the change.
  void settleDue() {
    if (!settleAt_ || !current_) return;
    if (clockNow() < *settleAt_) return settle_.WakeBy(*settleAt_);
    settleAt_.reset();
    settleBy_.reset();
    owner_.publish(current_->session.ProgramScene(), current_->session.ActiveInputs());
  }

  // The retry timer woke: the next attempt starts when its time has come.
  void retryDue() {
    if (!retryAt_ || stopped_) return;
    if (clockNow() < *retryAt_) return retry_.WakeBy(*retryAt_);
    retryAt_.reset();
    open();
  }

  Steady::time_point clockNow() const { return owner_.clock_->Now().mono; }

  void drop(const connPtr& c) {
    current_.reset();
    settleAt_.reset();
    settleBy_.reset();
    stepBy_.reset();
    beast::error_code ignored;
    beast::get_lowest_layer(c->ws).socket().close(ignored);
    owner_.linkDown();
  }

  void fail(const connPtr& c, std::string_view what, beast::error_code ec) {
    fail(c, fmt::format("obs: {} {}:{}: {}", what, options_.host, options_.port, ec.message()));
  }

  // The link is lost or could not be opened: tried again after the back-off.
  // A failure is logged once per outage, not at every try.
  void fail(const connPtr& c, const std::string& why) {
    drop(c);
    setSynced(false, why);
    if (why != logged_) {
      Logf("{} (trying again)", why);
      logged_ = why;
    }
    finishAttempt(attempt::kFailed);
    retryAt_ = clockNow() + delay_;
    retry_.WakeBy(*retryAt_);
    delay_ = std::min(delay_ * 2, std::max(options_.retryLongest, options_.retryInterval));
  }

  // A wrong password is not offered again and again. The first attempt's
  // refusal stops the link and is Connect's error: the caller shows it and
  // tries again on its own slow schedule (or the user fixes the settings). A
  // later one (the password changed in OBS during a show) keeps the link
  // trying at its longest interval, logged once, so that the show's figures
  // come back by themselves once OBS has the password again.
  void refused(const connPtr& c) {
    if (finishAttempt(attempt::kRefused)) {
      drop(c);
      refused_ = true;
      return;
    }
    delay_ = std::max(options_.retryLongest, options_.retryInterval);
    fail(c, std::string(kObsAuthFailed));
  }

  void setSynced(bool synced, const std::string& failure) {
    std::lock_guard lock(attemptMu_);
    synced_ = synced;
    lastFailure_ = failure;
  }

  // Records the first attempt's end; false when it was recorded before.
  bool finishAttempt(attempt outcome) {
    std::lock_guard lock(attemptMu_);
    if (first_ != attempt::kPending) return false;
    first_ = outcome;
    attemptCv_.notify_all();
    return true;
  }

  ObsSource& owner_;
  const ObsOptions options_;
  asio::io_context& io_;
  tcp::resolver resolver_;
  connPtr current_;
  bool stopped_ = false;
  std::chrono::milliseconds delay_;
  std::optional<Steady::time_point> retryAt_;   // the next attempt, while one waits
  std::optional<Steady::time_point> settleAt_;  // the pending change's handing over
  std::optional<Steady::time_point> settleBy_;
  std::optional<Steady::time_point> stepBy_;  // the handshake step awaited, until then
  std::string awaited_;
  std::string logged_;
  std::atomic<bool> refused_{false};

  mutable std::mutex attemptMu_;
  std::condition_variable attemptCv_;
  attempt first_ = attempt::kPending;
  bool synced_ = false;      // the current connection has read the state
  std::string lastFailure_;  // why the last attempt failed

  // Last, so that they are gone, and their wakes with them, before the
  // state those wakes read.
  ClockTimer retry_;   // wakes retryDue
  ClockTimer settle_;  // wakes settleDue
  ClockTimer watch_;   // wakes watchDue
};

ObsSource::ObsSource(ObsOptions options, std::vector<CameraConfig> cameras, NetworkLoop& loop,
                     std::shared_ptr<Clock> clock)
    : options_(std::move(options)),
      loop_(loop),
      clock_(clock ? std::move(clock) : DefaultClock()),
      cameras_(std::move(cameras)) {}

ObsSource::~ObsSource() { Close(); }

void ObsSource::Close() {
  auto stop = [this] {
    if (link_) link_->Stop();
    link_.reset();
  };
  // A loop that has ended runs nothing any more: the link is stopped here.
  if (!loop_.RunAndWait(stop)) stop();
  {
    std::unique_lock state(mu_);
    connected_ = false;
  }
  NotifyClosed();
}

Result<void> ObsSource::Connect() {
  if (options_.host.empty()) return Fail("obs: no host set");
  std::shared_ptr<link> started, current;
  const bool ran = loop_.RunAndWait([&] {
    current = link_;
    if (link_ && !link_->Refused()) return;
    if (link_) link_->Stop();
    current = started = link_ = std::make_shared<link>(*this, options_, loop_);
    link_->Start();
  });
  if (!ran) return Fail("obs: the network loop has stopped");
  // The first attempt is waited for on the caller's thread, never on the
  // loop, which must go on to make that attempt.
  if (loop_.OnLoop()) return {};
  if (started && started->WaitFirst(options_.linkTimeout) == attempt::kRefused) {
    return std::unexpected(Error{std::string(kObsAuthFailed)});
  }
  // Connected once OBS's state is read; until then the reason of the last
  // failure, while the link goes on trying by itself.
  return current->State();
}

void ObsSource::publish(std::optional<std::string> programScene, std::set<std::string> active) {
  TallyPicture picture;
  {
    std::unique_lock lock(mu_);
    programScene_ = std::move(programScene);
    active_ = std::move(active);
    connected_ = true;
    picture = pictureLocked();
  }
  NotifyChange(std::move(picture));
}

void ObsSource::linkDown() {
  TallyPicture picture;
  {
    std::unique_lock lock(mu_);
    if (!connected_) return;
    connected_ = false;
    picture = pictureLocked();
  }
  NotifyChange(std::move(picture));
}

// Cameras are found by name: an edited list is another picture. It is made
// and told on the loop, as every other picture of this source, so that a
// scene change on the loop can neither overtake it nor be overtaken by it.
void ObsSource::SetCameras(const std::vector<CameraConfig>& cameras) {
  auto take = [&] {
    TallyPicture picture;
    {
      std::unique_lock lock(mu_);
      cameras_ = cameras;
      picture = pictureLocked();
    }
    NotifyChange(std::move(picture));
  };
  // A loop that has ended tells nothing any more: the list is taken here.
  if (!loop_.RunAndWait(take)) take();
}

TallyPicture ObsSource::pictureLocked() const {
  TallyPicture picture = ObsPicture(programScene_, active_, cameras_);
  picture.connected = connected_;
  return picture;
}

std::shared_ptr<ObsSource> NewObsSource(const std::string& host, int64_t port,
                                        const std::string& password,
                                        const std::vector<CameraConfig>& cameras) {
  return std::make_shared<ObsSource>(ObsOptions{.host = host, .port = port, .password = password},
                                     cameras);
}

}  // namespace cutledger
