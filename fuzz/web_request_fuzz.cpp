// Arbitrary bytes as a connection's input: parsed with the server's limits,
// every complete request answered by the request handler, and what must
// always hold checked on each answer and on the path helpers.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "sources/fake_source_test.h"
#include "tracker.h"
#include "web/http.h"
#include "web/url.h"
#include "web/web.h"

namespace {

using namespace cutledger;
namespace http = boost::beast::http;

const WebServer& server() {
  static const auto instance = [] {
    auto source = std::make_shared<testing::FakeSource>();
    Config config;
    config.Cameras = std::vector<CameraConfig>{{1, "Cam <1>"}, {2, "Cam & 2"}};
    auto tracker = std::make_shared<Tracker>(source, config);
    source->Set(1);
    source->Set(2);
    return std::make_unique<WebServer>(tracker, 0);
  }();
  return *instance;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// A clean path is rooted, has no empty, "." or ".." segment, and stays clean.
void checkClean(const std::string& clean) {
  check(!clean.empty() && clean.front() == '/');
  check(clean.find("//") == std::string::npos);
  std::string inner = clean + "/";
  check(inner.find("/./") == std::string::npos && inner.find("/../") == std::string::npos);
  check(CleanURLPath(clean) == clean);
}

void checkAnswer(const HttpRequest& request, const HttpResponse& response) {
  auto location = response[http::field::location];
  if (!location.empty()) {
    check(location.front() == '/' && (location.size() == 1 || location[1] != '/'));
    for (char c : location) check(c > 0x20 && c < 0x7f);
  }
  const bool head = request.method() == http::verb::head;
  if (!head && IsEventStream(response)) {
    // Only the head of a stream: its events follow on the connection, unframed.
    check(response.body().size() == 0 && response[http::field::content_length].empty());
  } else if (!head) {
    check(response[http::field::content_length] == std::to_string(response.body().size()));
  } else {
    check(response.body().size() == 0);
  }
  auto status = response.result_int();
  check(status == 200 || status == 206 || status == 301 || status == 400 || status == 404 ||
        status == 416);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto decoded = DecodeURLPath(input)) {
    check(decoded->find('\0') == std::string::npos);
    checkClean(CleanURLPath(*decoded));
  }

  WebLimits limits;
  std::optional<RequestParser> parser;
  while (!input.empty()) {
    if (!parser) {
      parser.emplace(limits.maxHeaderFields);
      parser->header_limit(static_cast<std::uint32_t>(limits.headerLimit));
      parser->body_limit(limits.bodyLimit);
      parser->eager(true);
    }
    boost::beast::error_code ec;
    std::size_t used = parser->put(boost::asio::buffer(input.data(), input.size()), ec);
    if (ec) break;  // incomplete or malformed: the connection would end here
    if (used == 0 && !parser->is_done()) break;
    input.remove_prefix(used);
    if (parser->is_done()) {
      const HttpRequest& request = parser->get();
      checkAnswer(request, server().Handle(request));
      parser.reset();
    }
  }
  return 0;
}
