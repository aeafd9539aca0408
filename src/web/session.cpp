#include "web/session.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/parser.hpp>

namespace cutledger {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

using steadyTime = std::chrono::steady_clock::time_point;

constexpr int kStreamSendBuffer = 64 * 1024;

}  // namespace

/// One connection: reads requests one after another (keep-alive, pipelining)
/// and writes each answer; kept alive by the handlers it has pending. What it
/// waits for has a deadline, which the server's sweep enforces: no timer per
/// read or write, so an answer costs no timer of its own. It reads
/// into one buffer that never grows past the header limit: a body goes to the
/// parser and is dropped as it arrives.
/// After answering /api/events it carries that stream's events instead, until
/// either side closes it; it no longer reads.
class session : public eventSubscriber, public std::enable_shared_from_this<session> {
 public:
  session(tcp::socket socket, const WebServer& server, const WebLimits& limits,
          std::shared_ptr<connectionTable> table)
      : socket_(std::move(socket)),
        buffer_(limits.headerLimit),
        server_(server),
        limits_(limits),
        table_(std::move(table)) {
    table_->idle.push_back(this);
    queue_ = &table_->idle;
    place_ = std::prev(queue_->end());
  }
  ~session() { leaveTable(); }

  void run() {
    // The first request line is due soon: a connection that says nothing
    // must not hold its place for the whole keep-alive time.
    lineDue_ = std::chrono::steady_clock::now() + limits_.firstRequestTimeout;
    deadline_ = lineDue_;
    readSome();
  }

  /// True when the client has sent bytes not yet read: a request has begun,
  /// though the server has not seen it (the loop was busy accepting). The
  /// connection then counts as busy.
  bool beganRequest() {
    beast::error_code ec;
    if (socket_.available(ec) == 0 || ec) return false;
    moveTo(table_->busy);
    return true;
  }

  bool sendEvent(std::shared_ptr<const std::string> event) override {
    if (!open()) return false;
    // A client that stopped reading holds no more than this of the server.
    if (events_.size() >= limits_.eventQueue) {
      close();
      return false;
    }
    events_.push_back(std::move(event));
    if (events_.size() == 1) writeEvent();
    return true;
  }

  /// True when what the connection waits for is overdue: a request line, the
  /// rest of a request, the next request, or a client taking an answer.
  bool overdue(steadyTime now) const { return deadline_ <= now; }

  /// Ends the connection now; handlers still pending find it closed.
  void close() {
    if (!leaveTable()) return;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

 private:
  bool leaveTable() {
    if (queue_ == nullptr) return false;
    queue_->erase(place_);
    queue_ = nullptr;
    return true;
  }

  void moveTo(std::list<session*>& queue) {
    if (queue_ == nullptr) return;
    queue.splice(queue.end(), *queue_, place_);
    queue_ = &queue;
  }

  bool open() const { return queue_ != nullptr; }

  void waitForRequest() {
    moveTo(table_->idle);
    parser_.reset();
    if (buffer_.size() > 0) return startRequest();           // a pipelined request is already here
    if (buffer_.capacity() > 4096) buffer_.shrink_to_fit();  // idle connections stay small
    deadline_ = std::chrono::steady_clock::now() + limits_.idleTimeout;
    readSome();
  }

  void readSome() {
    // A body is dropped as soon as it is parsed, so it is read in pieces as
    // large as the buffer may be; anything else in small ones, which keeps
    // a connection that sends little small.
    std::size_t room = buffer_.max_size() - buffer_.size();
    std::size_t size =
        parser_ && parser_->is_header_done() ? room : beast::read_size(buffer_, room);
    socket_.async_read_some(buffer_.prepare(size),
                            beast::bind_front_handler(&session::onBytes, shared_from_this()));
  }

  void onBytes(beast::error_code ec, std::size_t bytes) {
    if (ec || !open()) return close();  // gone, reset, timed out or evicted
    buffer_.commit(bytes);
    if (!parser_) return startRequest();
    parse();
  }

  void startRequest() {
    moveTo(table_->busy);
    parser_.emplace(limits_.maxHeaderFields);
    parser_->header_limit(static_cast<std::uint32_t>(limits_.headerLimit));
    parser_->body_limit(limits_.bodyLimit);
    requestDue_ = std::chrono::steady_clock::now() + limits_.requestTimeout;
    parse();
  }

  void parse() {
    for (;;) {
      beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != http::error::need_more) return refuse(ec);
      if (parser_->is_done()) return answer();
      if (parser_->is_header_done() && !ValidTransferEncoding(parser_->get())) {
        return answer();  // refused before its body is read
      }
      if (ec || used == 0) break;
    }
    // The parser wants more, but its line (the request line, a field, a
    // chunk's size) already fills the whole buffer: nothing more can come.
    if (buffer_.size() == buffer_.max_size()) {
      return refuse(parser_->is_header_done() ? http::error::bad_chunk : http::error::header_limit);
    }
    if (lineDue_ != steadyTime{}) {
      std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (parser_->is_header_done() || pending.find('\n') != std::string_view::npos) lineDue_ = {};
    }
    deadline_ = lineDue_ == steadyTime{} ? requestDue_ : std::min(requestDue_, lineDue_);
    readSome();
  }

  void refuse(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return writeError(http::status::request_header_fields_too_large,
                        "431 Request Header Fields Too Large\n");
    }
    if (ec == http::error::body_limit) {
      return writeError(http::status::payload_too_large, "413 Request Entity Too Large\n");
    }
    writeError(http::status::bad_request, "400 Bad Request\n");
  }

  void answer() {
    lineDue_ = {};
    HttpResponse res = server_.Handle(parser_->get());
    if (!parser_->is_done()) res.keep_alive(false);  // the rest of it was never read
    streaming_ = IsEventStream(res) && parser_->get().method() == http::verb::get &&
                 parser_->is_done() && res.keep_alive();
    // The request is read: its fields go now, not after the answer is written
    // to a client that may take its time reading it.
    parser_.reset();
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    write(std::move(res));
  }

  void writeError(http::status status, std::string text) {
    parser_.reset();
    HttpResponse res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body().Assign(std::move(text));
    res.keep_alive(false);
    res.content_length(res.body().size());
    write(std::move(res));
  }

  /// The status line and the fields, then the body, in one gathered write:
  /// every answer carries its length, so nothing more is needed to frame it.
  void write(HttpResponse res) {
    response_ = std::move(res);
    head_.clear();
    fmt::format_to(std::back_inserter(head_), "HTTP/{}.{} {} {}\r\n", response_.version() / 10,
                   response_.version() % 10, response_.result_int(),
                   asStringView(response_.reason()));
    for (const auto& field : response_) {
      head_ += asStringView(field.name_string());
      head_ += ": ";
      head_ += asStringView(field.value());
      head_ += "\r\n";
    }
    head_ += "\r\n";
    std::string_view body = response_.body().View();
    std::array<net::const_buffer, 2> buffers{net::buffer(head_),
                                             net::buffer(body.data(), body.size())};
    deadline_ = std::chrono::steady_clock::now() + limits_.writeTimeout;
    net::async_write(
        socket_, buffers,
        beast::bind_front_handler(&session::onWrite, shared_from_this(), response_.keep_alive()));
  }

  void onWrite(bool keepAlive, beast::error_code ec, std::size_t) {
    response_ = HttpResponse{};
    if (ec || !keepAlive || !open()) return close();
    if (streaming_) return startStreaming();
    waitForRequest();
  }

  // From here on the connection waits for nothing from its client: it counts
  // as idle and, like every idle one, gives way to a newcomer at the limit.
  void startStreaming() {
    moveTo(table_->idle);
    parser_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    // The kernel's share of a stream whose client stopped reading stays small
    // too: the events it could not take are dropped with it.
    beast::error_code ignored;
    socket_.set_option(net::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
    deadline_ = steadyTime::max();  // until an event is being written
    server_.Subscribe(shared_from_this());
  }

  void writeEvent() {
    deadline_ = std::chrono::steady_clock::now() + limits_.writeTimeout;
    net::async_write(socket_, net::buffer(*events_.front()),
                     beast::bind_front_handler(&session::onEventWritten, shared_from_this()));
  }

  void onEventWritten(beast::error_code ec, std::size_t) {
    if (ec || !open()) return close();
    events_.erase(events_.begin());
    if (!events_.empty()) return writeEvent();
    deadline_ = steadyTime::max();
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  HttpResponse response_;
  std::string head_;
  bool streaming_ = false;
  std::vector<std::shared_ptr<const std::string>> events_;  // the first one is being written
  steadyTime deadline_;                                     // of what the connection waits for now
  steadyTime requestDue_;
  steadyTime lineDue_;  // the zero time once the first request line is in
  const WebServer& server_;
  const WebLimits& limits_;
  std::shared_ptr<connectionTable> table_;
  std::list<session*>* queue_ = nullptr;
  std::list<session*>::iterator place_;
};

void connectionTable::makeRoom() {
  while (!idle.empty()) {  // one that began a request meanwhile moves to busy
    if (!idle.front()->beganRequest()) return idle.front()->close();
  }
  if (!busy.empty()) busy.front()->close();
}

void connectionTable::closeOverdue(std::chrono::steady_clock::time_point now) {
  std::vector<session*> overdue;
  for (auto* queue : {&idle, &busy}) {
    std::ranges::copy_if(*queue, std::back_inserter(overdue),
                         [now](session* s) { return s->overdue(now); });
  }
  for (session* s : overdue) s->close();
}

void connectionTable::closeAll() {
  while (!idle.empty()) idle.front()->close();
  while (!busy.empty()) busy.front()->close();
}

std::chrono::milliseconds sweepInterval(const WebLimits& limits) {
  auto shortest = std::min(
      {limits.idleTimeout, limits.firstRequestTimeout, limits.requestTimeout, limits.writeTimeout});
  return std::clamp(shortest / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

void serveConnection(tcp::socket socket, const WebServer& server, const WebLimits& limits,
                     std::shared_ptr<connectionTable> table) {
  std::make_shared<session>(std::move(socket), server, limits, std::move(table))->run();
}

}  // namespace cutledger
