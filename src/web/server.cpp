#include "web/web.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log.h"
#include "network_loop.h"
#include "web/session.h"

namespace cutledger {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

/// The soft file descriptor limit raised to the hard one, since every open
/// dashboard holds a connection; returns the limit now in force.
std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::size_t>::max()
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

struct WebServer::Network {
  Network(WebServer& server, std::function<std::shared_ptr<const std::string>()> stats)
      : server(server), feed(loop.Context(), server.limits_, std::move(stats)) {}
  // The thread ends before the rest goes: no handler runs on a part destroyed.
  ~Network() { loop.Stop(NetworkLoop::kStopWait); }

  void accept();
  void acceptLater();
  void sweepLater();
  void admit(tcp::socket socket);
  void noteFailure(std::string_view what);
  void closeAll();
  bool stop(std::chrono::milliseconds bound);

  WebServer& server;
  // First: its thread, which runs every handler below, is ended last.
  NetworkLoop loop;
  eventFeed feed;
  tcp::acceptor acceptor{loop.Context()};
  net::steady_timer retry{loop.Context()};
  net::steady_timer sweep{loop.Context()};
  std::shared_ptr<connectionTable> table = std::make_shared<connectionTable>();
  std::size_t maxConnections = 0;
  int boundPort = 0;
  bool started = false;                // the owner's: Start was called
  std::atomic<bool> stopping = false;  // Stop was called
  bool stopped = false;                // the loop's: Stop has closed the listener
  std::string lastAcceptFailure;
};

// Defined where Network is complete: both destroy the owned network state.
WebServer::WebServer(std::shared_ptr<Tracker> tracker, int64_t port, FileSet files,
                     WebLimits limits)
    : tracker_(std::move(tracker)),
      port_(port),
      files_(std::move(files)),
      limits_(limits),
      answers_(std::make_unique<AnswerCache>(tracker_, limits.answerMaxAge)) {}

WebServer::~WebServer() {
  if (listener_ >= 0) tracker_->RemoveListener(listener_);
}

int WebServer::Port() const { return net_ ? net_->boundPort : 0; }

void WebServer::BindTo(std::string address) { bind_ = std::move(address); }

void WebServer::SetAcceptHook(std::function<void()> hook) { acceptHook_ = std::move(hook); }

Result<void> WebServer::Listen() {
  if (net_) return {};
  auto network = std::make_unique<Network>(*this, [this] { return statsBody(); });
  const bool v6 = bind_.find(':') != std::string::npos;
  const std::string host = v6 ? fmt::format("[{}]", bind_) : bind_;
  std::string address = fmt::format("{}:{}", host, port_);
  auto fail = [&](std::string_view what, const beast::error_code& ec) {
    return FailWrap(fmt::format("listen tcp {}", address), SystemError(what, ec.value()));
  };
  // Checked before the narrowing below: 70000 must not become port 4464.
  if (port_ < 0 || port_ > 65535) return Fail("listen tcp {}: invalid port", address);
  const auto port = static_cast<unsigned short>(port_);
  beast::error_code ec;
  // One dual-stack socket answers IPv4 and IPv6; IPv4 alone where IPv6 is off.
  tcp::endpoint endpoint(net::ip::address_v6::any(), port);
  if (!bind_.empty()) {
    auto bindAddress = net::ip::make_address(bind_, ec);
    if (ec) return Fail("listen tcp {}: invalid address", address);
    endpoint = tcp::endpoint(bindAddress, port);
    network->acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail("socket", ec);
  } else if (network->acceptor.open(endpoint.protocol(), ec); !ec) {
    network->acceptor.set_option(net::ip::v6_only(false), ec);
  } else {
    endpoint = tcp::endpoint(net::ip::address_v4::any(), port);
    network->acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail("socket", ec);
  }
  network->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  network->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  network->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  network->boundPort = network->acceptor.local_endpoint().port();

  std::size_t descriptors = raiseDescriptorLimit();
  std::size_t reserve = 64;  // the rest of the program's files and sockets
  network->maxConnections = std::min(
      limits_.maxConnections, descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2);
  net_ = std::move(network);
  listener_ = tracker_->AddListener([feed = &net_->feed] { feed->Changed(); });
  std::fputs(fmt::format("Web dashboard available at http://{}:{}\n",
                         bind_.empty() ? "localhost" : host, net_->boundPort)
                 .c_str(),
             stdout);
  std::fflush(stdout);
  return {};
}

Result<void> WebServer::Start() {
  if (auto listening = Listen(); !listening) return listening;
  if (net_->started) return {};
  net_->started = true;
  net::post(net_->loop.Context(), [network = net_.get()] {
    network->accept();
    network->sweepLater();
  });
  return {};
}

// A failure in the accept path is logged, a repeat of the same once only,
// and accepting goes on.
void WebServer::Network::noteFailure(std::string_view what) {
  if (lastAcceptFailure == what) return;
  lastAcceptFailure = what;
  Logf("[web] accepting a connection: {}", what);
}

void WebServer::Network::acceptLater() {
  retry.expires_after(std::chrono::milliseconds(100));
  retry.async_wait([this](beast::error_code) {
    if (!stopped) accept();
  });
}

void WebServer::Network::sweepLater() {
  sweep.expires_after(sweepInterval(server.limits_));
  sweep.async_wait([this](beast::error_code ec) {
    if (ec || stopped) return;
    table->closeOverdue(std::chrono::steady_clock::now());
    sweepLater();
  });
}

void WebServer::Network::admit(tcp::socket socket) {
  if (server.acceptHook_) server.acceptHook_();
  if (table->size() >= maxConnections) table->makeRoom();
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  serveConnection(std::move(socket), server, server.limits_, table);
}

void WebServer::Network::accept() {
  try {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || stopped) return;
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
          ec == net::error::no_memory || ec.value() == ENFILE) {
        return acceptLater();  // out of descriptors: wait instead of spinning
      }
      if (ec == net::error::bad_descriptor) {
        // The listener is gone: the connections still open are served to
        // their end, new ones no more.
        std::fputs(fmt::format("Web server error: {}\n", SystemError("accept", ec.value()).message)
                       .c_str(),
                   stderr);
        return;
      }
      if (!ec) {
        try {
          admit(std::move(socket));
        } catch (const std::exception& e) {
          noteFailure(e.what());
        }
      }
      accept();
    });
  } catch (const std::exception& e) {
    noteFailure(e.what());
    acceptLater();
  }
}

// On the loop: no new connection, and every open one ends now.
void WebServer::Network::closeAll() {
  stopped = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  sweep.cancel();
  table->closeAll();
}

bool WebServer::Network::stop(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (stopping.exchange(true)) {
    // Asked before: the loop runs no job any more, only its end is waited for.
  } else if (loop.OnLoop()) {
    closeAll();
  } else {
    // Bounded: a loop that never runs the job (stopped already, or held up)
    // is stopped all the same, and its connections end with it.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    net::post(loop.Context(), [this, closed] {
      closeAll();
      closed->set_value();
    });
    done.wait_until(deadline);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return loop.Stop(std::max(left, std::chrono::milliseconds(0)));
}

void WebServer::Subscribe(std::shared_ptr<eventSubscriber> subscriber) const {
  net_->feed.Subscribe(std::move(subscriber));
}

bool WebServer::Stop(std::chrono::milliseconds bound) { return net_ ? net_->stop(bound) : true; }

std::shared_ptr<WebServer> NewWebServer(std::shared_ptr<Tracker> tracker, int64_t port,
                                        std::string bind) {
  auto server = std::make_shared<WebServer>(std::move(tracker), port);
  server->BindTo(std::move(bind));
  return server;
}

std::shared_ptr<WebServer> StartWebServer(std::shared_ptr<Tracker> tracker, int64_t port,
                                          std::string bind) {
  auto server = NewWebServer(std::move(tracker), port, std::move(bind));
  if (auto listening = server->Listen(); !listening) {
    std::fputs(fmt::format("Web server error: {}\n", listening.error().message).c_str(), stderr);
    return server;
  }
  (void)server->Start();  // listening already: nothing left to fail
  return server;
}

}  // namespace cutledger
