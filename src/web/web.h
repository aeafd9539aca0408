#pragma once
// The dashboard's HTTP server: the page at every unclaimed path, the on-air
// page for the floor at /onair, the session as a picture at /show, their assets
// under /static/, the live statistics at /api/stats and, pushed on every
// change, at /api/events, and the session's cuts at /api/cuts and, as an edit
// decision list, /api/edl (and as timelines, /api/timeline.xml and
// /api/timeline.otio). One io_context on the server's own network loop (a
// thread apart from the tally links' loop) answers every connection
// asynchronously, so a room full of idle dashboards costs file descriptors,
// not threads. Answering a request
// is a pure function from request to response; sockets only carry it.
//
// The parts, one file each: http.* (messages and small answers), url.* (URL
// coding and path cleaning), static_files.* (files with ranges and folder
// listings), answer_cache.* (answers built once per change), api.cpp (the
// JSON and EDL answers), events.* (the event streams), web.cpp (routing),
// session.* (one connection), server.cpp (the listener and its limits).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "tracker.h"
#include "web/answer_cache.h"
#include "web/assets.h"
#include "web/events.h"
#include "web/http.h"

namespace cutledger {

/// Limits that keep a server running unattended through a whole show healthy.
struct WebLimits {
  /// A kept-alive connection without a new request is closed after this.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(75)};
  /// A new connection must have sent its first request line within this.
  std::chrono::milliseconds firstRequestTimeout{std::chrono::seconds(10)};
  /// Time from a request's first byte to its end (headers and body).
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(15)};
  /// Time to deliver one response to a client that stopped reading.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
  /// Bytes of request line and headers; beyond it: 431 and close. Also the
  /// most a connection ever buffers, so memory stays bounded by design.
  std::size_t headerLimit = 16 * 1024;
  /// Fields of one request (trailers included); beyond it: 431 and close.
  std::size_t maxHeaderFields = 100;
  /// Bytes of request body, read and dropped; beyond it: 413 and close.
  std::size_t bodyLimit = 64 * 1024;
  /// Open connections. A newcomer at the limit takes the place of the
  /// connection idle longest (or, when none is idle, of the oldest request),
  /// so new dashboards are always served. Also capped by the process's file
  /// descriptor limit.
  std::size_t maxConnections = 4096;
  /// How old an answer built from the tracker (/api/stats, /api/cuts,
  /// /api/edl) may be when nothing changed: such an answer is built once per
  /// change and shared by every request until the next one, and built again
  /// after this for the figures that move with the clock (on-air times, the
  /// timestamp). Zero builds every answer.
  std::chrono::milliseconds answerMaxAge{std::chrono::seconds(1)};
  /// An /api/events stream gets at most one event in this time; changes in
  /// between are sent together with the next.
  std::chrono::milliseconds eventInterval{20};
  /// A stream that got nothing for this long is sent the figures again (with
  /// a fresh timestamp), so that a page and any proxy see a live link.
  std::chrono::milliseconds eventBeat{std::chrono::seconds(1)};
  /// Events waiting for a stream that does not read; one more and it is
  /// dropped (its client reconnects and gets the current figures).
  std::size_t eventQueue = 8;
};

/// The web server of the process (a reload that moves it to another port
/// starts a new one and stops the old).
class WebServer {
 public:
  /// Serves `files` (the built-in set unless a test gives its own). `port` is
  /// taken as configured and checked by Listen; 0 asks for any free port.
  WebServer(std::shared_ptr<Tracker> tracker, int64_t port,
            FileSet files = FileSet(EmbeddedAssets()), WebLimits limits = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  /// Listens on `address` (an IP address of this machine) instead of every
  /// interface; empty: every interface. Call before Listen.
  void BindTo(std::string address);
  /// Binds the listener (on all interfaces unless BindTo named an address)
  /// and prints the start-up line; the error names the address ("listen tcp
  /// :8080: bind: ...", "listen tcp 10.0.0.5:8080: ...") when it cannot,
  /// "listen tcp :70000: invalid port" for a port beyond 0 to 65535 and
  /// "invalid address" for an address that is none.
  Result<void> Listen();
  /// Listens first when Listen was not called, then serves on the server's
  /// own network loop until Stop; returns at once. A loop apart from the
  /// tally links: no web client, however many or hostile, delays a tally,
  /// and no tally an answer.
  Result<void> Start();
  /// Closes the listener and every connection and ends the server's loop,
  /// waiting for it at most `bound`; false when it did not end in time.
  /// Callable from any thread, also more than once.
  bool Stop(std::chrono::milliseconds bound = kStopWait);
  /// How long Stop waits for the loop by default.
  static constexpr std::chrono::milliseconds kStopWait{2000};
  /// The bound port (useful when 0 asked for any free port); 0 before Listen.
  int Port() const;
  /// Runs `hook` in the accept path for every new connection before it is
  /// served (tests make that path fail with it). Call before Start.
  void SetAcceptHook(std::function<void()> hook);

  /// Answers one request: routes, static files, HEAD without a body. No I/O.
  HttpResponse Handle(const HttpRequest& request) const;
  /// The statistics as compact JSON.
  HttpResponse handleStats(const HttpRequest& request) const;
  /// The session's cut log as compact JSON; with "?since=N" only its events
  /// from the N-th on (counted from 0, the session's first event), for a
  /// page that holds the first N (EncodeCutSessionTail): an answer whose
  /// session_start differs from the one it holds, or whose "first" is not
  /// N, is from a new session (a reset) or has let events go, and the page
  /// loads again from 0. N not a whole number from 0: 400.
  HttpResponse handleCuts(const HttpRequest& request, std::string_view query) const;
  /// The session as an EDL file at the frame rate of "?fps=" (25 without):
  /// the part of "&part=" (the first without), the count in X-Edl-Parts.
  HttpResponse handleEDL(const HttpRequest& request, std::string_view query) const;
  /// The session as a multi-track timeline at the rate of "?fps=": FCP 7 XML
  /// for /api/timeline.xml, OpenTimelineIO for /api/timeline.otio.
  HttpResponse handleTimeline(const HttpRequest& request, std::string_view query,
                              std::string_view extension) const;
  /// The head of an event stream; the connection then joins the feed.
  HttpResponse handleEvents(const HttpRequest& request) const;
  /// The program's background problems for monitoring: 200 while there are
  /// none, 503 while there are.
  HttpResponse handleHealth(const HttpRequest& request) const;
  /// The dashboard page.
  HttpResponse handleDashboard(const HttpRequest& request) const;
  /// The on-air page for the floor: the cameras on air in big letters.
  HttpResponse handleOnAir(const HttpRequest& request) const;
  /// The session as a picture: who was on air when, the cutting rhythm, the
  /// shot lengths.
  HttpResponse handleShow(const HttpRequest& request) const;
  /// Hands a connection that answered /api/events to the feed.
  void Subscribe(std::shared_ptr<eventSubscriber> subscriber) const;

 private:
  HttpResponse route(const HttpRequest& request) const;
  std::shared_ptr<const std::string> statsBody() const;
  HttpResponse buildStats() const;

  struct Network;
  std::shared_ptr<Tracker> tracker_;
  int64_t port_;
  std::string bind_;
  FileSet files_;
  WebLimits limits_;
  // Every answer built from the tracker goes through this, keyed by what was
  // asked: handlers call answers_->Get(key, build).
  std::unique_ptr<AnswerCache> answers_;
  int listener_ = -1;
  std::function<void()> acceptHook_;
  std::unique_ptr<Network> net_;
};

/// Builds the web server for `port` on `bind` (empty: every interface); it
/// starts nothing.
std::shared_ptr<WebServer> NewWebServer(std::shared_ptr<Tracker> tracker, int64_t port,
                                        std::string bind = "");

/// What the shell runs at start: builds the server, binds it while the normal
/// screen still shows ("Web dashboard available at ..." or "Web server error: ..."),
/// then serves on a thread of its own. The program goes on either way.
std::shared_ptr<WebServer> StartWebServer(std::shared_ptr<Tracker> tracker, int64_t port,
                                          std::string bind = "");

}  // namespace cutledger
