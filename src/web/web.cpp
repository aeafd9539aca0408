#include "web/web.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <fmt/format.h>

#include "edl.h"
#include "json_writer.h"
#include "log.h"
#include "stats.h"
#include "text.h"

namespace cutledger {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::string_view kPagePath = "templates/dashboard.html";

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

/// Escapes everything in a path but unreserved characters and "/", so that a
/// Location header never carries bytes the request smuggled in encoded.
std::string encodeURLPath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

/// Keeps a query's visible ASCII and escapes the rest.
std::string encodeQuery(std::string_view query) {
  std::string out;
  for (unsigned char c : query) {
    if (c > 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

/// Content type from the file's extension, else from its first bytes.
std::string contentType(std::string_view path, std::string_view data) {
  static const std::pair<std::string_view, std::string_view> byExtension[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".ttf", "font/ttf"},                  {".otf", "font/otf"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},  {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = lower(path.substr(dot));
    for (const auto& [e, type] : byExtension) {
      if (ext == e) return std::string(type);
    }
  }
  std::string_view head = data.substr(0, 512);
  if (head.starts_with(std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (head.starts_with("OTTO")) return "font/otf";
  if (head.starts_with("wOFF")) return "font/woff";
  if (head.starts_with("wOF2")) return "font/woff2";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  std::string start = lower(head.substr(0, 14));
  if (start.starts_with("<!doctype html") || start.starts_with("<html")) {
    return "text/html; charset=utf-8";
  }
  bool binary = std::any_of(head.begin(), head.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x09 || c == 0x0b || (c >= 0x0e && c < 0x20 && c != 0x1b);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

HttpResponse textResponse(http::status status, std::string text) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().Assign(std::move(text));
  return res;
}

HttpResponse redirect(std::string_view location, std::string_view query) {
  HttpResponse res{http::status::moved_permanently, 11};
  std::string target = encodeURLPath(location);
  if (!query.empty()) target += "?" + encodeQuery(query);
  res.set(http::field::location, target);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body().Assign(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", htmlEscape(target)));
  return res;
}

/// A byte range of a file: first byte and length.
struct byteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

/// What a Range header asks of a file of `size` bytes.
struct rangeRequest {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  byteRange range;
};

/// Digits to a number; saturates instead of overflowing. Nothing when empty
/// or not all digits.
std::optional<std::uint64_t> parseCount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<std::uint64_t>::max();
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

// Optional white space around header values: spaces and tabs only.
std::string_view trimOWS(std::string_view text) { return TrimSpace(text, " \t"); }

/// One byte range is honoured. A header that is malformed or asks for several
/// ranges is ignored and the whole file served, which HTTP allows.
rangeRequest parseRange(std::string_view header, std::uint64_t size) {
  header = trimOWS(header);
  if (header.size() < 6 || lower(header.substr(0, 6)) != "bytes=") return {};
  std::string_view spec = trimOWS(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return {};
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view firstText = trimOWS(spec.substr(0, dash));
  std::string_view lastText = trimOWS(spec.substr(dash + 1));
  if (firstText.empty()) {  // the final n bytes
    auto suffix = parseCount(lastText);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {rangeRequest::kUnsatisfiable};
    std::uint64_t length = std::min(*suffix, size);
    return {rangeRequest::kPart, {size - length, length}};
  }
  auto first = parseCount(firstText);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    auto asked = parseCount(lastText);
    if (!asked || *asked < *first) return {};
    last = std::min(last, *asked);
  }
  if (*first >= size) return {rangeRequest::kUnsatisfiable};
  return {rangeRequest::kPart, {*first, last - *first + 1}};
}

HttpResponse serveFile(const HttpRequest& request, std::string_view path, std::string_view data) {
  std::string type = contentType(path, data);
  rangeRequest range;
  // Without validators an If-Range never matches, so the whole file goes out.
  if (request.count(http::field::range) != 0 && request.count(http::field::if_range) == 0) {
    range = parseRange(view(request[http::field::range]), data.size());
  }
  if (range.kind == rangeRequest::kUnsatisfiable) {
    HttpResponse res = textResponse(http::status::range_not_satisfiable,
                                    "invalid range: failed to overlap\n");
    res.set(http::field::content_range, fmt::format("bytes */{}", data.size()));
    return res;
  }
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::content_type, type);
  if (range.kind == rangeRequest::kPart) {
    res.result(http::status::partial_content);
    res.set(http::field::content_range,
            fmt::format("bytes {}-{}/{}", range.range.first,
                        range.range.first + range.range.length - 1, data.size()));
    data = data.substr(range.range.first, range.range.length);
  }
  res.body().Borrow(data);
  return res;
}

/// Hour:minute:second of the wall reading in local time; midnight for the zero time.
std::string clockTime(const TimePoint& t) {
  if (t.IsZero()) return "00:00:00";
  std::time_t seconds = std::chrono::system_clock::to_time_t(t.wall);
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

/// The request target's path and query; nothing for a target that is neither
/// a path nor an absolute http(s) address.
std::optional<std::pair<std::string_view, std::string_view>> splitTarget(std::string_view target) {
  target = target.substr(0, target.find('#'));
  std::string head = lower(target.substr(0, 8));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (head.starts_with(scheme)) {
      target.remove_prefix(scheme.size());
      auto slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (target.front() == '?') return std::pair{std::string_view("/"), target.substr(1)};
      break;
    }
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::pair{target, std::string_view()};
  return std::pair{target.substr(0, question), target.substr(question + 1)};
}

}  // namespace

std::optional<std::string> DecodeURLPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size()) return std::nullopt;
      if (!isHex(path[i + 1]) || !isHex(path[i + 2])) return std::nullopt;
      c = static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::string CleanURLPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  bool trailing = endsWith(path, "/") || endsWith(path, "/.") || endsWith(path, "/..") ||
                  path == "." || path == "..";
  if (out.empty() || trailing) out += '/';
  return out;
}

// --- Request handling ----------------------------------------------------------

bool ValidTransferEncoding(const HttpRequest& request) {
  int codings = 0;
  bool chunked = false;
  auto [first, last] = request.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  for (auto field = first; field != last; ++field) {
    for (auto coding : http::token_list(field->value())) {
      ++codings;
      chunked = lower(view(coding)) == "chunked";
    }
  }
  return codings == 1 && chunked;
}

HttpResponse WebServer::Handle(const HttpRequest& request) const {
  if (!ValidTransferEncoding(request)) {
    // The body's end is unknown: whatever follows cannot be read as a request.
    HttpResponse res = textResponse(http::status::bad_request, "400 Bad Request\n");
    res.keep_alive(false);
    res.content_length(res.body().size());
    return res;
  }
  HttpResponse res = route(request);
  res.version(request.version() == 10 ? 10 : 11);
  res.keep_alive(request.keep_alive());
  if (request.method() == http::verb::head) {
    std::size_t size = res.body().size();
    res.body().Assign({});
    res.content_length(size);
  } else {
    res.content_length(res.body().size());
  }
  return res;
}

HttpResponse WebServer::route(const HttpRequest& request) const {
  auto target = splitTarget(view(request.target()));
  if (!target) return textResponse(http::status::bad_request, "400 Bad Request\n");
  auto [rawPath, query] = *target;
  auto path = DecodeURLPath(rawPath);
  if (!path) return textResponse(http::status::bad_request, "invalid URL path\n");
  // Paths are answered in their clean form only: "..", "." and repeated
  // slashes redirect to the clean path, which never climbs above the root.
  std::string clean = CleanURLPath(*path);
  if (clean != *path) return redirect(clean, query);
  if (clean == "/api/stats") return handleStats(request);
  if (clean == "/api/cuts") return handleCuts(request);
  if (clean == "/api/edl") return handleEDL(request, query);
  if (clean == "/static" || clean.starts_with("/static/")) return serveStatic(request, clean);
  return handleDashboard(request);
}

HttpResponse WebServer::serveStatic(const HttpRequest& request, std::string_view path) const {
  std::string_view name = path.substr(1);
  bool folderForm = endsWith(name, "/");
  if (folderForm) name.remove_suffix(1);
  if (auto data = files_.Open(name)) {
    if (folderForm) return redirect(fmt::format("/{}", name), {});
    return serveFile(request, name, *data);
  }
  if (files_.IsFolder(name)) {
    if (!folderForm) return redirect(fmt::format("/{}/", name), {});
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const std::string& entry : files_.List(name)) {
      body += fmt::format("<a href=\"{}\">{}</a>\n", htmlEscape(encodeURLPath(entry)),
                          htmlEscape(entry));
    }
    body += "</pre>\n";
    HttpResponse res{http::status::ok, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body().Assign(std::move(body));
    return res;
  }
  return textResponse(http::status::not_found, "404 page not found\n");
}

/// The last /api/stats body and when it was built.
struct WebServer::StatsCache {
  std::mutex mutex;
  std::shared_ptr<const std::string> body;
  std::chrono::steady_clock::time_point builtAt;
};

HttpResponse WebServer::handleStats(const HttpRequest&) const {
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::access_control_allow_origin, "*");
  res.body().Share(statsBody());
  return res;
}

std::shared_ptr<const std::string> WebServer::statsBody() const {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(statsCache_->mutex);
  if (statsCache_->body && now - statsCache_->builtAt < limits_.statsMaxAge) return statsCache_->body;

  Stats stats = tracker_->GetStats();
  prepareForExport(stats);
  bool connected = tracker_->IsConnected();
  auto unixMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());

  JsonWriter json(false);
  json.BeginObject().Key("cameras").BeginArray();
  for (const CameraStat& camera : stats.Cameras) {
    json.BeginObject()
        .Key("id").Int(camera.ID)
        .Key("name").String(camera.Name)
        .Key("is_live").Bool(camera.IsLive)
        .Key("duration").String(camera.OnAirFormatted)
        .Key("seconds").Double(camera.OnAirSeconds)
        .Key("cut_count").Int(camera.CutCount)
        .Key("percentage").Double(camera.OnAirPercentage)
        .EndObject();
  }
  json.EndArray()
      .Key("total_cuts").Int(stats.TotalCuts)
      .Key("avg_between").String(stats.AvgFormatted)
      .Key("session_start").String(clockTime(stats.SessionStart))
      .Key("connected").Bool(connected)
      .Key("timestamp").Int(unixMillis.count())
      .EndObject();
  statsCache_->body = std::make_shared<const std::string>(json.str() + "\n");
  statsCache_->builtAt = now;
  return statsCache_->body;
}

namespace {

// The value of `name` in a query ("a=1&fps=25"), percent-decoded; nothing
// when the query does not hold it.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return std::string();
    return DecodeURLPath(pair.substr(eq + 1)).value_or(std::string());
  }
  return std::nullopt;
}

}  // namespace

HttpResponse WebServer::handleCuts(const HttpRequest&) const {
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::access_control_allow_origin, "*");
  res.body().Assign(EncodeCutSession(tracker_->GetCuts()) + "\n");
  return res;
}

HttpResponse WebServer::handleEDL(const HttpRequest&, std::string_view query) const {
  auto fps = queryValue(query, "fps");
  auto rate = fps ? ParseEdlRate(*fps) : DefaultEdlRate();
  if (!rate) {
    return textResponse(http::status::bad_request,
                        "fps must be one of 23.976, 24, 25, 29.97, 30, 50, 59.94, 60\n");
  }
  CutSession session = tracker_->GetCuts();
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::content_disposition,
          fmt::format("attachment; filename=\"{}\"", CutLogName(session.start, ".edl")));
  res.body().Assign(WriteEDL(session, std::chrono::system_clock::now(), *rate));
  return res;
}

HttpResponse WebServer::handleDashboard(const HttpRequest&) const {
  auto page = files_.Open(kPagePath);
  if (!page) return textResponse(http::status::internal_server_error, "template not found\n");
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body().Borrow(*page);
  return res;
}

// --- Network -------------------------------------------------------------------

namespace {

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
  session* victim();
};

using steadyTime = std::chrono::steady_clock::time_point;
using requestParser = http::request_parser<DiscardBody>;

/// One connection: reads requests one after another (keep-alive, pipelining)
/// and writes each answer; kept alive by the handlers it has pending. It reads
/// into one buffer that never grows past the header limit: a body goes to the
/// parser and is dropped as it arrives.
class session : public std::enable_shared_from_this<session> {
 public:
  session(tcp::socket socket, const WebServer& server, const WebLimits& limits,
          std::shared_ptr<connectionTable> table)
      : stream_(std::move(socket)),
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
    if (stream_.socket().available(ec) == 0 || ec) return false;
    moveTo(table_->busy);
    return true;
  }

  /// Ends the connection now; handlers still pending find it closed.
  void close() {
    if (!leaveTable()) return;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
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
    if (buffer_.size() > 0) return startRequest();  // a pipelined request is already here
    if (buffer_.capacity() > 4096) buffer_.shrink_to_fit();  // idle connections stay small
    deadline_ = std::chrono::steady_clock::now() + limits_.idleTimeout;
    readSome();
  }

  void readSome() {
    // A body is dropped as soon as it is parsed, so it is read in pieces as
    // large as the buffer may be; anything else in small ones, which keeps
    // a connection that sends little small.
    std::size_t room = buffer_.max_size() - buffer_.size();
    std::size_t size = parser_ && parser_->is_header_done() ? room : beast::read_size(buffer_, room);
    stream_.expires_at(deadline_);
    stream_.async_read_some(buffer_.prepare(size),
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
    parser_.emplace();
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
    write(std::move(res));
  }

  void writeError(http::status status, std::string text) {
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
                   response_.version() % 10, response_.result_int(), view(response_.reason()));
    for (const auto& field : response_) {
      head_ += view(field.name_string());
      head_ += ": ";
      head_ += view(field.value());
      head_ += "\r\n";
    }
    head_ += "\r\n";
    std::string_view body = response_.body().View();
    std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(body.data(), body.size())};
    stream_.expires_after(limits_.writeTimeout);
    net::async_write(stream_, buffers,
                     beast::bind_front_handler(&session::onWrite, shared_from_this(),
                                               response_.keep_alive()));
  }

  void onWrite(bool keepAlive, beast::error_code ec, std::size_t) {
    response_ = HttpResponse{};
    if (ec || !keepAlive || !open()) return close();
    waitForRequest();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<requestParser> parser_;
  HttpResponse response_;
  std::string head_;
  steadyTime deadline_;
  steadyTime requestDue_;
  steadyTime lineDue_;  // the zero time once the first request line is in
  const WebServer& server_;
  const WebLimits& limits_;
  std::shared_ptr<connectionTable> table_;
  std::list<session*>* queue_ = nullptr;
  std::list<session*>::iterator place_;
};

session* connectionTable::victim() {
  while (!idle.empty()) {
    if (!idle.front()->beganRequest()) return idle.front();
  }
  return busy.empty() ? nullptr : busy.front();
}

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
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  std::shared_ptr<connectionTable> table = std::make_shared<connectionTable>();
  std::size_t maxConnections = 0;
  int boundPort = 0;
  bool stopped = false;
  std::optional<Error> failure;
  std::string lastAcceptFailure;
};

// Defined where Network is complete: both destroy the owned network state.
WebServer::WebServer(std::shared_ptr<Tracker> tracker, int64_t port, FileSet files, WebLimits limits)
    : tracker_(std::move(tracker)),
      port_(port),
      files_(std::move(files)),
      limits_(limits),
      statsCache_(std::make_unique<StatsCache>()) {}

WebServer::~WebServer() = default;

int WebServer::Port() const { return net_ ? net_->boundPort : 0; }

void WebServer::SetAcceptHook(std::function<void()> hook) { acceptHook_ = std::move(hook); }

Result<void> WebServer::Listen() {
  if (net_) return {};
  auto network = std::make_unique<Network>();
  std::string address = fmt::format(":{}", port_);
  auto fail = [&](std::string_view what, const beast::error_code& ec) {
    return FailWrap(fmt::format("listen tcp {}", address), SystemError(what, ec.value()));
  };
  // Checked before the narrowing below: 70000 must not become port 4464.
  if (port_ < 0 || port_ > 65535) return Fail("listen tcp {}: invalid port", address);
  const auto port = static_cast<unsigned short>(port_);
  beast::error_code ec;
  // One dual-stack socket answers IPv4 and IPv6; IPv4 alone where IPv6 is off.
  tcp::endpoint endpoint(net::ip::address_v6::any(), port);
  network->acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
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
  network->maxConnections =
      std::min(limits_.maxConnections, descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2);
  net_ = std::move(network);
  std::fputs(fmt::format("Web dashboard available at http://localhost:{}\n", net_->boundPort).c_str(),
             stdout);
  std::fflush(stdout);
  return {};
}

Result<void> WebServer::Start() {
  if (auto listening = Listen(); !listening) return listening;
  Network& network = *net_;

  // A failure in the accept path is logged, a repeat of the same once only,
  // and accepting goes on.
  auto noteFailure = [&network](std::string_view what) {
    if (network.lastAcceptFailure == what) return;
    network.lastAcceptFailure = what;
    Logf("[web] accepting a connection: {}", what);
  };
  std::function<void()> accept;
  auto acceptLater = [&] {
    network.retry.expires_after(std::chrono::milliseconds(100));
    network.retry.async_wait([&](beast::error_code) {
      if (!network.stopped) accept();
    });
  };
  auto admit = [&](tcp::socket socket) {
    if (acceptHook_) acceptHook_();
    if (network.table->size() >= network.maxConnections) {
      if (session* victim = network.table->victim()) victim->close();
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<session>(std::move(socket), *this, limits_, network.table)->run();
  };
  accept = [&] {
    try {
      network.acceptor.async_accept([&](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || network.stopped) return;
        if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
            ec == net::error::no_memory || ec.value() == ENFILE) {
          return acceptLater();  // out of descriptors: wait instead of spinning
        }
        if (ec == net::error::bad_descriptor) {
          network.failure = SystemError("accept", ec.value());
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
  };
  accept();
  for (;;) {
    try {
      network.io.run();
      break;
    } catch (const std::exception&) {
      // A failing answer ends only its own connection; the server goes on.
    }
  }
  if (network.failure) return std::unexpected(*network.failure);
  return {};
}

void WebServer::Stop() {
  if (!net_) return;
  net::post(net_->io, [this] {
    net_->stopped = true;
    beast::error_code ignored;
    net_->acceptor.close(ignored);
    net_->io.stop();
  });
}

std::shared_ptr<WebServer> NewWebServer(std::shared_ptr<Tracker> tracker, int64_t port) {
  return std::make_shared<WebServer>(std::move(tracker), port);
}

std::shared_ptr<WebServer> StartWebServer(std::shared_ptr<Tracker> tracker, int64_t port) {
  auto server = NewWebServer(std::move(tracker), port);
  if (auto listening = server->Listen(); !listening) {
    std::fputs(fmt::format("Web server error: {}\n", listening.error().message).c_str(), stderr);
    return server;
  }
  std::thread([server] {
    if (auto served = server->Start(); !served) {
      std::fputs(fmt::format("Web server error: {}\n", served.error().message).c_str(), stderr);
    }
  }).detach();
  return server;
}

}  // namespace cutledger
