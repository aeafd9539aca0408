#pragma once
// One connection of the web server, and the table of open connections that
// decides which one gives way when a newcomer arrives at the limit.

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "web/web.h"

namespace cutledger {

class session;

/// The open connections in two queues: those waiting for a request, longest
/// idle first, and those busy with one, oldest request first. A newcomer at
/// the connection limit takes the place of the front of the idle queue (or,
/// only when every connection is busy, that of the oldest request), so that a
/// client holding many connections open can never lock new dashboards out.
struct connectionTable {
  std::list<session*> idle;
  std::list<session*> busy;

  std::size_t size() const { return idle.size() + busy.size(); }
  /// Closes the connection that gives way to a newcomer, if there is one.
  void makeRoom();
  /// Closes every connection whose deadline has passed by `now`.
  void closeOverdue(std::chrono::steady_clock::time_point now);
  /// Closes every connection (the server is stopping).
  void closeAll();
};

/// How often the server looks for connections past their deadline: a tenth
/// of the shortest timeout, so none is kept much longer than its limit.
std::chrono::milliseconds sweepInterval(const WebLimits& limits);

/// Serves the connection on `socket` until it ends, with `server` answering
/// its requests; it holds a place in `table` while open.
void serveConnection(boost::asio::ip::tcp::socket socket, const WebServer& server,
                     const WebLimits& limits, std::shared_ptr<connectionTable> table);

}  // namespace cutledger
