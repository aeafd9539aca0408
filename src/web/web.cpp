#include "web/web.h"

#include "web/static_files.h"
#include "web/url.h"

namespace cutledger {

namespace http = boost::beast::http;

HttpResponse WebServer::Handle(const HttpRequest& request) const {
  HttpResponse res;
  if (!ValidTransferEncoding(request)) {
    // The body's end is unknown: whatever follows cannot be read as a request.
    res = textResponse(http::status::bad_request, "400 Bad Request\n");
    res.keep_alive(false);
  } else {
    res = route(request);
    res.version(request.version() == 10 ? 10 : 11);
    res.keep_alive(request.keep_alive());
  }
  // A refusal too: an answer to HEAD never carries a body.
  const std::size_t size = res.body().size();
  const bool head = request.method() == http::verb::head;
  if (head) res.body().Assign({});
  // An event stream ends only with its connection.
  if (head || !IsEventStream(res)) res.content_length(size);
  return res;
}

HttpResponse WebServer::route(const HttpRequest& request) const {
  auto target = splitTarget(asStringView(request.target()));
  if (!target) return textResponse(http::status::bad_request, "400 Bad Request\n");
  auto [rawPath, query] = *target;
  auto path = DecodeURLPath(rawPath);
  if (!path) return textResponse(http::status::bad_request, "invalid URL path\n");
  // Paths are answered in their clean form only: "..", "." and repeated
  // slashes redirect to the clean path, which never climbs above the root.
  std::string clean = CleanURLPath(*path);
  if (clean != *path) return redirect(clean, query);
  if (clean == "/api/stats") return handleStats(request);
  if (clean == "/api/events") return handleEvents(request);
  if (clean == "/api/cuts") return handleCuts(request, query);
  if (clean == "/api/edl") return handleEDL(request, query);
  if (clean == "/api/timeline.xml") return handleTimeline(request, query, ".xml");
  if (clean == "/api/timeline.otio") return handleTimeline(request, query, ".otio");
  if (clean == "/api/health") return handleHealth(request);
  if (clean == "/onair") return handleOnAir(request);
  if (clean == "/show") return handleShow(request);
  if (clean == "/static" || clean.starts_with("/static/"))
    return serveStatic(files_, request, clean);
  return handleDashboard(request);
}

}  // namespace cutledger
