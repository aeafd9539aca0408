#include "sources/source_vmix.h"

#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "clock_timer.h"
#include "log.h"

namespace cutledger {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using steadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr std::string_view kSubscribe = "SUBSCRIBE TALLY\r\nSUBSCRIBE ACTS\r\n";
constexpr std::string_view kProbe = "TALLY\r\n";
// How often the silence of a connection is looked at.
constexpr std::chrono::milliseconds kWatchInterval{250};

}  // namespace

// The connection and its timer, all used on the network loop only. Every
// handler carries the number of the attempt it belongs to, so that the
// cancelled operations of a dropped connection, and every operation once the
// link has stopped, do nothing and never touch the owner. The one timer
// follows the source's clock and wakes the link for the earlier of its two
// deadlines: the next attempt and the next look at the silence.
struct VmixSource::link : std::enable_shared_from_this<link> {
  link(VmixSource& owner, NetworkLoop& loop)
      : owner(owner),
        resolver(loop.Context()),
        socket(loop.Context()),
        wake(std::make_unique<ClockTimer>(loop, owner.clock_, [this] { woken(); })),
        delay(owner.timing_.retryInterval) {}

  VmixSource& owner;
  tcp::resolver resolver;
  tcp::socket socket;
  std::unique_ptr<ClockTimer> wake;
  std::optional<steadyTime> retryAt;  // when to dial again
  std::optional<steadyTime> watchAt;  // when to look at the silence
  std::array<char, 4096> buffer{};
  VmixLineReader reader;
  std::chrono::milliseconds delay;
  steadyTime lastLine;
  uint64_t attempt = 0;
  bool stopped = false;
  bool writing = false;
  bool probed = false;
  std::string lastFailure;  // logged once per outage

  void start() {
    if (stopped) return;
    const uint64_t now = ++attempt;
    resolver.async_resolve(owner.host_, std::to_string(owner.port_),
                           [self = shared_from_this(), now](boost::system::error_code ec,
                                                            tcp::resolver::results_type found) {
                             if (now != self->attempt) return;
                             if (ec) return self->fail("resolve", ec.message());
                             net::async_connect(
                                 self->socket, found,
                                 [self, now](boost::system::error_code ec, const tcp::endpoint&) {
                                   if (now != self->attempt) return;
                                   if (ec) return self->fail("connect", ec.message());
                                   self->opened(now);
                                 });
                           });
  }

  void opened(uint64_t now) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    reader = VmixLineReader();
    lastLine = clockNow();
    probed = false;
    {
      std::lock_guard lock(owner.mu_);
      owner.tally_.Reset();
    }
    send(now, kSubscribe);
    read(now);
    watch();
  }

  void send(uint64_t now, std::string_view text) {
    writing = true;
    net::async_write(socket, net::buffer(text.data(), text.size()),
                     [self = shared_from_this(), now](boost::system::error_code ec, size_t) {
                       if (now != self->attempt) return;
                       self->writing = false;
                       if (ec) self->fail("write", ec.message());
                     });
  }

  void read(uint64_t now) {
    socket.async_read_some(net::buffer(buffer), [self = shared_from_this(), now](
                                                    boost::system::error_code ec, size_t n) {
      if (now != self->attempt) return;
      if (ec) return self->fail("read", ec == net::error::eof ? "closed by vMix" : ec.message());
      std::vector<std::string> lines;
      self->reader.Feed(std::span(self->buffer.data(), n), lines);
      if (!lines.empty()) {
        self->lastLine = self->clockNow();
        self->probed = false;
        const bool live = self->owner.receive(lines);
        // The change notice may have closed the source.
        if (now != self->attempt) return;
        if (live) {
          // A working connection: the next outage starts its back-off anew.
          self->delay = self->owner.timing_.retryInterval;
          if (!self->lastFailure.empty()) {
            Logf("[vmix] connected to {}:{}", self->owner.host_, self->owner.port_);
            self->lastFailure.clear();
          }
        }
      }
      self->read(now);
    });
  }

  // vMix says nothing while nothing changes: after a silence the tally is
  // asked for, and a connection that stays silent even then is dropped.
  void watch() {
    watchAt = clockNow() + kWatchInterval;
    wake->WakeBy(*watchAt);
  }

  void lookAtSilence() {
    auto silent = clockNow() - lastLine;
    if (silent > owner.timing_.timeout) return fail("read", "no answer from vMix");
    if (silent > owner.timing_.probeAfter && !probed && !writing) {
      probed = true;
      send(attempt, kProbe);
    }
    watch();
  }

  // The timer's wake: whichever deadline has come is served, then the timer
  // is asked for the next one.
  void woken() {
    if (stopped) return;
    const steadyTime reached = clockNow();
    if (watchAt && *watchAt <= reached) {
      watchAt.reset();
      lookAtSilence();
    }
    if (retryAt && *retryAt <= reached) {
      retryAt.reset();
      start();
    }
    if (stopped) return;
    if (watchAt) wake->WakeBy(*watchAt);
    if (retryAt) wake->WakeBy(*retryAt);
  }

  steadyTime clockNow() const { return owner.clock_->Now().mono; }

  void fail(std::string_view what, const std::string& cause) {
    ++attempt;  // outstanding handlers of this connection do nothing now
    boost::system::error_code ignored;
    socket.close(ignored);
    watchAt.reset();
    writing = false;
    owner.linkDown();
    std::string failure = fmt::format("{}: {}", what, cause);
    if (failure != lastFailure) {
      Logf("[vmix] {}:{}: {}", owner.host_, owner.port_, failure);
      lastFailure = std::move(failure);
    }
    retryAt = clockNow() + delay;
    wake->WakeBy(*retryAt);
    delay = std::min(delay * 2, std::max(owner.timing_.timeout, owner.timing_.retryInterval));
  }

  // Ends the link for good: what is still queued finds its attempt gone,
  // and the timer's wake runs no more once it is gone.
  void stop() {
    ++attempt;
    stopped = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    resolver.cancel();
    wake.reset();
  }
};

VmixSource::VmixSource(std::string host, int64_t port, VmixTiming timing, NetworkLoop& loop,
                       std::shared_ptr<Clock> clock)
    : host_(std::move(host)),
      port_(port),
      timing_(timing),
      loop_(loop),
      clock_(clock ? std::move(clock) : DefaultClock()) {}

VmixSource::~VmixSource() { Close(); }

Result<void> VmixSource::Connect() {
  if (port_ < 1 || port_ > 65535) return Fail("vmix connect: invalid port {}", port_);
  if (host_.empty()) return Fail("vmix connect: no address");
  const bool started = loop_.RunAndWait([this] {
    if (link_) return;
    link_ = std::make_shared<link>(*this, loop_);
    link_->start();
  });
  if (!started) return Fail("vmix connect: the network loop has stopped");
  return {};
}

void VmixSource::Close() {
  auto stop = [this] {
    if (link_) link_->stop();
    link_.reset();
  };
  // A loop that has ended runs nothing any more: the link is stopped here.
  if (!loop_.RunAndWait(stop)) stop();
  {
    std::lock_guard lock(mu_);
    connected_ = false;
  }
  NotifyClosed();
}

bool VmixSource::receive(const std::vector<std::string>& lines) {
  bool changed = false, live = false;
  TallyPicture picture;
  {
    std::lock_guard lock(mu_);
    for (const std::string& line : lines) changed = tally_.Apply(line) || changed;
    live = tally_.HasTally();
    if (live) connected_ = true;
    picture = pictureLocked();
  }
  if (changed && live) NotifyChange(std::move(picture));
  return live;
}

// The link is lost: the last picture is told once more, marked down.
void VmixSource::linkDown() {
  TallyPicture picture;
  {
    std::lock_guard lock(mu_);
    if (!connected_) return;
    connected_ = false;
    picture = pictureLocked();
  }
  NotifyChange(std::move(picture));
}

TallyPicture VmixSource::pictureLocked() const {
  TallyPicture picture = tally_.Picture();
  picture.connected = connected_;
  return picture;
}

std::shared_ptr<VmixSource> NewVmixSource(const std::string& host, int64_t port) {
  return std::make_shared<VmixSource>(host, port == 0 ? kVmixDefaultPort : port);
}

}  // namespace cutledger
