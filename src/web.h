#pragma once
// The dashboard's HTTP server: the page at every unclaimed path, its assets
// under /static/ and the live statistics at /api/stats. One io_context on the
// server's own thread answers every connection asynchronously, so a room full
// of idle dashboards costs file descriptors, not threads. Answering a request
// is a pure function from request to response; sockets only carry it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>

#include "assets.h"
#include "error.h"
#include "tracker.h"

namespace cutledger {

/// A response body of bytes that are either owned by the response or built
/// into the executable (served without a copy).
struct BytesBody {
  /// The bytes of one body.
  class value_type {
   public:
    /// Owns `text`.
    void Assign(std::string text) {
      owned_ = std::move(text);
      borrowed_ = false;
    }
    /// Refers to bytes that outlive the response (built-in files).
    void Borrow(std::string_view bytes) {
      owned_.clear();
      view_ = bytes;
      borrowed_ = true;
    }
    std::string_view View() const { return borrowed_ ? view_ : std::string_view(owned_); }
    std::size_t size() const { return View().size(); }

   private:
    std::string owned_;
    std::string_view view_;
    bool borrowed_ = false;
  };

  static std::uint64_t size(const value_type& body) { return body.size(); }

  /// Hands the bytes to the serializer in one buffer.
  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : body_(body) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      std::string_view bytes = body_.View();
      return {{const_buffers_type(bytes.data(), bytes.size()), false}};
    }

   private:
    const value_type& body_;
  };
};

/// A request as the server reads it (the body is read and never looked at).
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
/// A response as the server writes it.
using HttpResponse = boost::beast::http::response<BytesBody>;

/// Limits that keep a server running unattended through a whole show healthy.
struct WebLimits {
  /// A kept-alive connection without a new request is closed after this.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(75)};
  /// Time from a request's first byte to its end (headers and body).
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(15)};
  /// Time to deliver one response to a client that stopped reading.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
  /// Bytes of request line and headers; beyond it: 431 and close.
  std::size_t headerLimit = 64 * 1024;
  /// Bytes of request body; beyond it: 413 and close.
  std::size_t bodyLimit = 64 * 1024;
  /// Open connections; further ones are closed at once. Also capped by the
  /// process's file descriptor limit.
  std::size_t maxConnections = 4096;
};

/// The one web server of the process; lives until the process ends.
class WebServer {
 public:
  /// Serves `files` (the built-in set unless a test gives its own). `port` is
  /// taken as configured and checked by Listen; 0 asks for any free port.
  WebServer(std::shared_ptr<Tracker> tracker, int64_t port,
            FileSet files = FileSet(EmbeddedAssets()), WebLimits limits = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  /// Binds the listener on all interfaces and prints the start-up line; the
  /// error names the address ("listen tcp :8080: bind: ...") when it cannot,
  /// "listen tcp :70000: invalid port" for a port beyond 0 to 65535.
  Result<void> Listen();
  /// Serves until the listener fails or Stop is called, listening first when
  /// Listen was not called. Runs on the caller's thread.
  Result<void> Start();
  /// Ends Start from any thread (tests; the program never stops the server).
  void Stop();
  /// The bound port (useful when 0 asked for any free port); 0 before Listen.
  int Port() const;

  /// Answers one request: routes, static files, HEAD without a body. No I/O.
  HttpResponse Handle(const HttpRequest& request) const;
  /// The statistics as compact JSON.
  HttpResponse handleStats(const HttpRequest& request) const;
  /// The dashboard page.
  HttpResponse handleDashboard(const HttpRequest& request) const;

 private:
  HttpResponse route(const HttpRequest& request) const;
  HttpResponse serveStatic(const HttpRequest& request, std::string_view path) const;

  struct Network;
  std::shared_ptr<Tracker> tracker_;
  int64_t port_;
  FileSet files_;
  WebLimits limits_;
  std::unique_ptr<Network> net_;
};

/// Builds the web server for `port`; it starts nothing.
std::shared_ptr<WebServer> NewWebServer(std::shared_ptr<Tracker> tracker, int64_t port);

/// What the shell runs at start: builds the server, binds it while the normal
/// screen still shows ("Web dashboard available at ..." or "Web server error: ..."),
/// then serves on a thread of its own. The program goes on either way.
std::shared_ptr<WebServer> StartWebServer(std::shared_ptr<Tracker> tracker, int64_t port);

/// Percent-decodes a URL path; nothing for a malformed escape or a NUL byte.
std::optional<std::string> DecodeURLPath(std::string_view path);

/// The path with "." and ".." resolved and repeated slashes merged, rooted at
/// "/" and never above it; a final slash is kept.
std::string CleanURLPath(std::string_view path);

}  // namespace cutledger
