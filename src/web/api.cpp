#include <fmt/format.h>

#include "edl.h"
#include "problems.h"
#include "stats_json.h"
#include "text.h"
#include "timeline.h"
#include "web/answer_cache.h"
#include "web/url.h"
#include "web/web.h"

namespace cutledger {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kDashboardPath = "templates/dashboard.html";
constexpr std::string_view kOnAirPath = "templates/onair.html";
constexpr std::string_view kShowPath = "templates/show.html";

HttpResponse servePage(const FileSet& files, std::string_view path) {
  auto page = files.Open(path);
  if (!page) return textResponse(http::status::internal_server_error, "template not found\n");
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body().Borrow(*page);
  return res;
}

}  // namespace

HttpResponse WebServer::handleStats(const HttpRequest&) const {
  return answers_->Get("stats", [this] { return buildStats(); });
}

std::shared_ptr<const std::string> WebServer::statsBody() const {
  return answers_->Body("stats", [this] { return buildStats(); });
}

HttpResponse WebServer::buildStats() const {
  Stats stats = tracker_->GetStats();
  auto unixMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());

  JsonWriter json(false);
  json.BeginObject();
  WriteStatsFields(json, stats, LayoutAPI);
  json.Key("connected").Bool(stats.Connected).Key("timestamp").Int(unixMillis.count()).EndObject();
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::access_control_allow_origin, "*");
  res.body().Assign(json.str() + "\n");
  return res;
}

namespace {

HttpResponse cutsAnswer(std::string body) {
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::access_control_allow_origin, "*");
  res.body().Assign(std::move(body) + "\n");
  return res;
}

}  // namespace

HttpResponse WebServer::handleCuts(const HttpRequest&, std::string_view query) const {
  auto asked = queryValue(query, "since");
  if (!asked) {
    return answers_->Get("cuts",
                         [this] { return cutsAnswer(EncodeCutSession(tracker_->GetCuts())); });
  }
  auto since = ParseDecimal(*asked);
  if (!since || *since < 0 || asked->starts_with('+')) {
    return textResponse(http::status::bad_request, "since must be a whole number from 0\n");
  }
  const auto first = static_cast<size_t>(*since);
  return answers_->Get(fmt::format("cuts?since={}", first), [this, first] {
    return cutsAnswer(EncodeCutSessionTail(tracker_->GetCuts(first)));
  });
}

HttpResponse WebServer::handleHealth(const HttpRequest&) const {
  auto problems = CurrentProblems();
  HttpResponse res{problems.empty() ? http::status::ok : http::status::service_unavailable, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::cache_control, "no-store");
  res.body().Assign(EncodeHealth(problems) + "\n");
  return res;
}

namespace {

std::optional<EdlRate> rateOf(std::string_view query) {
  auto fps = queryValue(query, "fps");
  return fps ? ParseEdlRate(*fps) : DefaultEdlRate();
}

HttpResponse badRate() {
  return textResponse(http::status::bad_request,
                      "fps must be one of 23.976, 24, 25, 29.97, 30, 50, 59.94, 60\n");
}

HttpResponse download(const char* contentType, const std::string& fileName, std::string body) {
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, contentType);
  res.set(http::field::content_disposition, fmt::format("attachment; filename=\"{}\"", fileName));
  res.body().Assign(std::move(body));
  return res;
}

}  // namespace

HttpResponse WebServer::handleEDL(const HttpRequest&, std::string_view query) const {
  auto rate = rateOf(query);
  if (!rate) return badRate();
  size_t part = 1;
  if (auto asked = queryValue(query, "part")) {
    auto n = ParseDecimal(*asked);
    if (!n || *n < 1 || asked->starts_with('+')) {
      return textResponse(http::status::bad_request, "part must be a whole number from 1\n");
    }
    part = static_cast<size_t>(*n);
  }
  return answers_->Get(fmt::format("edl?fps={}&part={}", rate->name, part), [&] {
    CutSession session = tracker_->GetCuts();
    auto parts =
        WriteEDLParts(session, tracker_->GetCameras(), std::chrono::system_clock::now(), *rate);
    if (part > parts.size()) {
      HttpResponse res = textResponse(http::status::not_found, "no such part\n");
      res.set("X-Edl-Parts", std::to_string(parts.size()));
      return res;
    }
    HttpResponse res =
        download("text/plain; charset=utf-8", EdlPartName(CutLogName(session.start, ""), part),
                 std::move(parts[part - 1]));
    res.set("X-Edl-Parts", std::to_string(parts.size()));
    return res;
  });
}

HttpResponse WebServer::handleTimeline(const HttpRequest&, std::string_view query,
                                       std::string_view extension) const {
  auto rate = rateOf(query);
  if (!rate) return badRate();
  return answers_->Get(fmt::format("timeline{}?fps={}", extension, rate->name), [&] {
    CutSession session = tracker_->GetCuts();
    auto cameras = tracker_->GetCameras();
    auto end = std::chrono::system_clock::now();
    const std::string name = CutLogName(session.start, extension);
    if (extension == ".xml") {
      return download("application/xml; charset=utf-8", name,
                      WriteTimelineXML(session, cameras, end, *rate));
    }
    return download("application/json", name, WriteTimelineOTIO(session, cameras, end, *rate));
  });
}

HttpResponse WebServer::handleEvents(const HttpRequest&) const {
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type,
          boost::beast::string_view(kEventStreamType.data(), kEventStreamType.size()));
  res.set(http::field::cache_control, "no-cache");
  res.set(http::field::access_control_allow_origin, "*");
  // Proxies that buffer answers would hold the events back.
  res.set("X-Accel-Buffering", "no");
  return res;
}

HttpResponse WebServer::handleDashboard(const HttpRequest&) const {
  return servePage(files_, kDashboardPath);
}

HttpResponse WebServer::handleOnAir(const HttpRequest&) const {
  return servePage(files_, kOnAirPath);
}

HttpResponse WebServer::handleShow(const HttpRequest&) const {
  return servePage(files_, kShowPath);
}

}  // namespace cutledger
