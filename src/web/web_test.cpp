#include "web/web.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <ctime>
#include <future>
#include <limits>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "network_loop.h"
#include "problems.h"
#include "sources/fake_source_test.h"
#include "test_util.h"
#include "version.h"
#include "web/answer_cache.h"

namespace cutledger {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSource;

constexpr std::string_view kPage = "<!DOCTYPE html><title>Shotrally</title>";
constexpr std::string_view kOnAirPage = "<!DOCTYPE html><title>Shotrally On Air</title>";
constexpr std::string_view kShowPage = "<!DOCTYPE html><title>Sendungsverlauf</title>";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kFont = std::string_view(
    "\x00\x01\x00\x00"
    "font",
    8);

const Asset kFiles[] = {
    {"static/js/app.js", "let x = 1;\n"}, {"static/js/digits.txt", kDigits},
    {"static/fonts/face", kFont},         {"static/notes", "plain words\n"},
    {"templates/dashboard.html", kPage},  {"templates/onair.html", kOnAirPage},
    {"templates/show.html", kShowPage},
};

std::string str(beast::string_view text) { return std::string(text); }
std::string body(const HttpResponse& res) { return std::string(res.body().View()); }

// The program's limits, but every statistics answer built afresh.
WebLimits freshStats() {
  WebLimits limits;
  limits.answerMaxAge = 0ms;
  return limits;
}

struct Rig {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Tracker> tracker;
  std::unique_ptr<WebServer> server;

  explicit Rig(std::vector<CameraConfig> cameras = {{1, "Cam 1"}, {2, "Cam 2"}},
               std::span<const Asset> files = kFiles, WebLimits limits = freshStats()) {
    Config config;
    config.Cameras = std::move(cameras);
    tracker = std::make_shared<Tracker>(source, config, clock);
    server = std::make_unique<WebServer>(tracker, 0, FileSet(files), limits);
  }

  HttpResponse Get(std::string target, http::verb method = http::verb::get,
                   std::vector<std::pair<http::field, std::string>> headers = {}) {
    HttpRequest req{method, target, 11};
    for (auto& [name, value] : headers) req.insert(name, value);
    return server->Handle(req);
  }

  // Program input (alone on air) after `d`, then one poll.
  void At(Duration d, int64_t program) {
    clock->Advance(d);
    source->Set(program);
  }
};

// Polls until `done` holds, for at most 20 s.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

constexpr std::string_view kStamp = "\"timestamp\":";

// The digits of the answer's timestamp (the last field).
std::string timestampOf(const std::string& json) {
  auto at = json.rfind(kStamp);
  if (at == std::string::npos) return "";
  std::size_t from = at + kStamp.size();
  return json.substr(from, json.find_first_not_of("0123456789", from) - from);
}

// The stats body with the answer's timestamp replaced by T.
std::string withoutTimestamp(const std::string& json) {
  std::string stamp = timestampOf(json);
  if (stamp.empty()) return json;
  std::string out = json;
  return out.replace(json.rfind(kStamp) + kStamp.size(), stamp.size(), "T");
}

std::string localClock(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// One camera's figures in /api/stats.
struct cameraFigures {
  int seconds = 0;
  int cuts = 0;
  int percentage = 0;
};

// The /api/stats body for the rig's two cameras with camera 1 on air and the
// source connected, its timestamp replaced by T as withoutTimestamp does.
std::string twoCameraStats(cameraFigures cam1, cameraFigures cam2, int totalCuts,
                           std::string_view avgBetween, std::string_view sessionStart) {
  auto camera = [](int id, bool live, cameraFigures f) {
    return fmt::format(
        R"({{"id":{},"name":"Cam {}","is_live":{},"duration":"{:02}:{:02}:{:02}","seconds":{},)"
        R"("cut_count":{},"percentage":{}}})",
        id, id, live, f.seconds / 3600, f.seconds / 60 % 60, f.seconds % 60, f.seconds, f.cuts,
        f.percentage);
  };
  return fmt::format(
      R"({{"cameras":[{},{}],"total_cuts":{},"avg_between":"{}","session_start":"{}",)"
      R"("connected":true,"timestamp":T}})"
      "\n",
      camera(1, true, cam1), camera(2, false, cam2), totalCuts, avgBetween, sessionStart);
}

TEST(WebRoutes, AnswerByPath) {
  struct Case {
    std::string target;
    http::status status;
    std::string type;      // Content-Type, or the Location of a redirect
    std::string contains;  // a piece of the body
  };
  const Case cases[] = {
      {"/", http::status::ok, "text/html; charset=utf-8", std::string(kPage)},
      {"/favicon.ico", http::status::ok, "text/html; charset=utf-8", std::string(kPage)},
      {"/anything/else?x=1", http::status::ok, "text/html; charset=utf-8", std::string(kPage)},
      {"/api", http::status::ok, "text/html; charset=utf-8", std::string(kPage)},
      {"/api/stats/", http::status::ok, "text/html; charset=utf-8", std::string(kPage)},
      {"/api/stats", http::status::ok, "application/json", "\"cameras\":["},
      {"/api/stats?since=5", http::status::ok, "application/json", "\"cameras\":["},
      {"/onair", http::status::ok, "text/html; charset=utf-8", std::string(kOnAirPage)},
      {"/onair?tablet=1", http::status::ok, "text/html; charset=utf-8", std::string(kOnAirPage)},
      {"/onair/", http::status::ok, "text/html; charset=utf-8", std::string(kPage)},
      {"/onair/../onair", http::status::moved_permanently, "/onair", ""},
      {"/show", http::status::ok, "text/html; charset=utf-8", std::string(kShowPage)},
      {"/show?zoom=5", http::status::ok, "text/html; charset=utf-8", std::string(kShowPage)},
      {"/static", http::status::moved_permanently, "/static/", ""},
      {"/static/js", http::status::moved_permanently, "/static/js/", ""},
      {"/static/js/app.js/", http::status::moved_permanently, "/static/js/app.js", ""},
      {"/static/js/app.js", http::status::ok, "text/javascript; charset=utf-8", "let x = 1;"},
      {"/static/js/digits.txt", http::status::ok, "text/plain; charset=utf-8", "0123456789"},
      {"/static/fonts/face", http::status::ok, "font/ttf", "font"},
      {"/static/notes", http::status::ok, "text/plain; charset=utf-8", "plain words"},
      {"/static/js/missing.js", http::status::not_found, "text/plain; charset=utf-8",
       "404 page not found"},
      {"/static/templates/dashboard.html", http::status::not_found, "text/plain; charset=utf-8",
       ""},
      {"http://example.com/static/js/app.js", http::status::ok, "text/javascript; charset=utf-8",
       "let x"},
      {"http://example.com", http::status::ok, "text/html; charset=utf-8", std::string(kPage)},
  };
  Rig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse res = rig.Get(c.target);
    EXPECT_EQ(res.result(), c.status);
    if (c.status == http::status::moved_permanently) {
      EXPECT_EQ(str(res[http::field::location]), c.type);
    } else {
      EXPECT_EQ(str(res[http::field::content_type]), c.type);
    }
    EXPECT_NE(body(res).find(c.contains), std::string::npos) << body(res);
    EXPECT_EQ(str(res[http::field::content_length]), std::to_string(res.body().size()));
  }
}

TEST(WebRoutes, FolderListsEntriesAsLinks) {
  Rig rig;
  HttpResponse res = rig.Get("/static/");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(str(res[http::field::content_type]), "text/html; charset=utf-8");
  EXPECT_EQ(body(res),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"fonts/\">fonts/</a>\n<a href=\"js/\">js/</a>\n<a href=\"notes\">notes</a>\n"
            "</pre>\n");
  EXPECT_NE(body(rig.Get("/static/js/")).find("<a href=\"app.js\">app.js</a>"), std::string::npos);
}

TEST(WebRoutes, EveryMethodAlikeAndHeadWithoutBody) {
  Rig rig;
  for (http::verb method :
       {http::verb::post, http::verb::put, http::verb::delete_, http::verb::options}) {
    SCOPED_TRACE(std::string(http::to_string(method)));
    EXPECT_EQ(str(rig.Get("/api/stats", method)[http::field::content_type]), "application/json");
    EXPECT_EQ(body(rig.Get("/", method)), kPage);
    EXPECT_EQ(body(rig.Get("/static/js/app.js", method)), "let x = 1;\n");
  }
  for (std::string target : {"/", "/api/stats", "/static/js/app.js", "/static/", "/static/nope"}) {
    SCOPED_TRACE(target);
    HttpResponse get = rig.Get(target);
    HttpResponse head = rig.Get(target, http::verb::head);
    EXPECT_EQ(head.result(), get.result());
    EXPECT_EQ(head.body().size(), 0u);
    EXPECT_EQ(str(head[http::field::content_type]), str(get[http::field::content_type]));
    EXPECT_EQ(str(head[http::field::content_length]), std::to_string(get.body().size()));
  }
}

TEST(WebRequests, TransferEncodingOtherThanChunkedIsRefusedAndCloses) {
  Rig rig;
  using Codings = std::vector<std::string>;  // one Transfer-Encoding field each
  struct Case {
    Codings codings;
    bool accepted;
  };
  const Case cases[] = {
      {{}, true},
      {{"chunked"}, true},
      {{"Chunked"}, true},
      {{" chunked "}, true},
      {{"chunked, gzip"}, false},  // chunked not last: the body's end is unknown
      {{"gzip, chunked"}, false},
      {{"gzip"}, false},
      {{"identity"}, false},
      {{"chunked, chunked"}, false},
      {{"gzip", "chunked"}, false},
      {{"chunked", "chunked"}, false},
      {{""}, false},
  };
  for (http::verb method : {http::verb::post, http::verb::head}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.codings) + " " + std::string(to_string(method)));
      std::vector<std::pair<http::field, std::string>> headers;
      for (const std::string& coding : c.codings)
        headers.emplace_back(http::field::transfer_encoding, coding);
      HttpResponse res = rig.Get("/api/stats", method, headers);
      if (c.accepted) {
        EXPECT_EQ(res.result(), http::status::ok);
        EXPECT_TRUE(res.keep_alive());
      } else {
        EXPECT_EQ(res.result(), http::status::bad_request);
        EXPECT_FALSE(res.keep_alive());
        // HEAD is answered without the body but with the length it would have.
        const std::string length =
            method == http::verb::head ? "16" : std::to_string(res.body().size());
        EXPECT_EQ(str(res[http::field::content_length]), length);
        if (method == http::verb::head) {
          EXPECT_EQ(res.body().size(), 0u);
        }
      }
    }
  }
}

// Answers built from the tracker are shared until it changes, and the very
// next answer after a change shows it, however young the shared one is.
TEST(WebAnswers, AChangeIsInTheVeryNextAnswer) {
  WebLimits limits;
  limits.answerMaxAge = std::chrono::hours(1);
  testing::TempDir dir;
  Rig rig({{1, "Cam 1"}, {2, "Cam 2"}}, kFiles, limits);
  Config config;
  config.Cameras = {{{1, "Cam 1"}, {2, "Cam 2"}}};
  rig.tracker = std::make_shared<Tracker>(rig.source, config, rig.clock,
                                          std::make_shared<CutLog>(dir.path()));
  rig.server = std::make_unique<WebServer>(rig.tracker, 0, FileSet(kFiles), limits);
  rig.At(0s, 1);

  struct change {
    std::string what;
    std::function<void()> make;
    std::string target;
    std::string shows;
  };
  const std::vector<change> changes = {
      {"a cut", [&] { rig.At(10s, 2); }, "/api/stats", R"("total_cuts":1)"},
      {"a cut", [&] { rig.At(10s, 3); }, "/api/cuts", R"("program":3)"},
      {"a cut", [&] { rig.At(10s, 2); }, "/api/edl?fps=30", "004  "},
      {"the link lost", [&] { rig.source->SetConnected(false); }, "/api/stats",
       R"("connected":false)"},
      {"the link back", [&] { rig.source->SetConnected(true); }, "/api/stats",
       R"("connected":true)"},
      {"a rename", [&] { rig.tracker->UpdateCamera(2, 2, "Kran"); }, "/api/stats", "Kran"},
      {"a reset", [&] { rig.tracker->Reset(); }, "/api/stats", R"("total_cuts":0)"},
  };
  for (const auto& c : changes) {
    HttpResponse before = rig.Get(c.target);
    HttpResponse again = rig.Get(c.target);
    // Shared, not built again: the very same bytes.
    EXPECT_EQ(before.body().View().data(), again.body().View().data()) << c.what << c.target;
    EXPECT_EQ(before.body().View().find(c.shows), std::string::npos) << c.what << c.target;
    c.make();
    HttpResponse after = rig.Get(c.target);
    EXPECT_NE(after.body().View().find(c.shows), std::string::npos) << c.what << c.target << "\n"
                                                                    << body(after);
    EXPECT_EQ(after.result(), before.result());
    EXPECT_EQ(str(after[http::field::content_type]), str(before[http::field::content_type]));
  }
}

// Without a change, the on-air time of the camera on air and the timestamp
// still move: the shared answer is built again once it is answerMaxAge old.
TEST(WebAnswers, AnUnchangedAnswerIsBuiltAgainAfterItsMaxAge) {
  WebLimits limits;
  limits.answerMaxAge = 300ms;
  Rig rig({{1, "Cam 1"}, {2, "Cam 2"}}, kFiles, limits);
  rig.At(0s, 1);
  std::string first = body(rig.Get("/api/stats"));
  rig.clock->Advance(10s);
  EXPECT_TRUE(eventually([&] {
    return body(rig.Get("/api/stats")).find(R"("seconds":10)") != std::string::npos;
  })) << first;
}

// Every new cut log index or part number is a new key: a client asking for
// a thousand of them within one change gets its answers, and the cache keeps
// a bounded number, the latest among them.
TEST(WebAnswers, AFloodOfNewKeysKeepsABoundedNumberOfAnswers) {
  Rig rig({{1, "Cam 1"}}, kFiles, WebLimits{});
  AnswerCache answers(rig.tracker, std::chrono::hours(1));
  int builds = 0;
  auto build = [&] {
    ++builds;
    HttpResponse res{http::status::ok, 11};
    res.body().Assign(std::string(1000, 'x'));
    return res;
  };
  for (int i = 0; i < 1000; ++i) answers.Get(fmt::format("cuts?since={}", i), build);
  EXPECT_EQ(builds, 1000);
  EXPECT_LE(answers.Size(), AnswerCache::kKeptAnswers);
  answers.Get("cuts?since=999", build);
  EXPECT_EQ(builds, 1000) << "the latest answer is still shared";
  answers.Get("cuts?since=0", build);
  EXPECT_EQ(builds, 1001) << "the oldest answer was let go";
}

TEST(WebRoutes, TraversalNeverLeavesTheFileSet) {
  struct Case {
    std::string target;
    http::status status;
    std::string location;
  };
  const Case cases[] = {
      {"/static/../templates/dashboard.html", http::status::moved_permanently,
       "/templates/dashboard.html"},
      {"/static/%2e%2e/%2e%2e/etc/passwd", http::status::moved_permanently, "/etc/passwd"},
      {"/static/js%2f..%2f..%2ftemplates/dashboard.html", http::status::moved_permanently,
       "/templates/dashboard.html"},
      {"/static/./js/app.js", http::status::moved_permanently, "/static/js/app.js"},
      {"//static//js/app.js", http::status::moved_permanently, "/static/js/app.js"},
      {"/../../../../etc/passwd", http::status::moved_permanently, "/etc/passwd"},
      {"/static/..", http::status::moved_permanently, "/"},
      {"/static/..%5c..%5cetc%5cpasswd", http::status::not_found, ""},
      {"/static/js/app.js%00.txt", http::status::bad_request, ""},
      {"/static/%zz", http::status::bad_request, ""},
      {"/static/%2", http::status::bad_request, ""},
      {"*", http::status::bad_request, ""},
      {"static/js/app.js", http::status::bad_request, ""},
      // Encoded line breaks never reach the Location header as such.
      {"/%0d%0aSet-Cookie:%20x/./", http::status::moved_permanently, "/%0D%0ASet-Cookie%3A%20x/"},
  };
  Rig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse res = rig.Get(c.target);
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(str(res[http::field::location]), c.location);
    EXPECT_EQ(body(res).find("let x"), std::string::npos);
  }
  // A redirect keeps the query, escaped where it is not plain ASCII.
  EXPECT_EQ(str(rig.Get("/static/./js?a=1")[http::field::location]), "/static/js?a=1");
}

TEST(WebStatic, ByteRanges) {
  struct Case {
    std::string range;
    http::status status;
    std::string body;
    std::string contentRange;
  };
  const Case cases[] = {
      {"bytes=0-3", http::status::partial_content, "0123", "bytes 0-3/10"},
      {"bytes=7-", http::status::partial_content, "789", "bytes 7-9/10"},
      {"bytes=-2", http::status::partial_content, "89", "bytes 8-9/10"},
      {"bytes=-20", http::status::partial_content, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", http::status::partial_content, "56789", "bytes 5-9/10"},
      {"bytes=9-9", http::status::partial_content, "9", "bytes 9-9/10"},
      {"Bytes=2-4", http::status::partial_content, "234", "bytes 2-4/10"},
      {"bytes=10-", http::status::range_not_satisfiable, "", "bytes */10"},
      {"bytes=10-20", http::status::range_not_satisfiable, "", "bytes */10"},
      {"bytes=-0", http::status::range_not_satisfiable, "", "bytes */10"},
      {"bytes=99999999999999999999999-", http::status::range_not_satisfiable, "", "bytes */10"},
      {"bytes=2-99999999999999999999999", http::status::partial_content, "23456789",
       "bytes 2-9/10"},
      {"bytes=-99999999999999999999999", http::status::partial_content, "0123456789",
       "bytes 0-9/10"},
      // Ignored: several ranges, malformed or foreign units; the whole file.
      {"bytes=0-1,4-5", http::status::ok, "0123456789", ""},
      {"bytes=x-y", http::status::ok, "0123456789", ""},
      {"bytes=5-3", http::status::ok, "0123456789", ""},
      {"bytes=", http::status::ok, "0123456789", ""},
      {"items=0-1", http::status::ok, "0123456789", ""},
  };
  Rig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    HttpResponse res =
        rig.Get("/static/js/digits.txt", http::verb::get, {{http::field::range, c.range}});
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(str(res[http::field::content_range]), c.contentRange);
    if (c.status != http::status::range_not_satisfiable) {
      EXPECT_EQ(body(res), c.body);
      EXPECT_EQ(str(res[http::field::accept_ranges]), "bytes");
      EXPECT_EQ(str(res[http::field::content_type]), "text/plain; charset=utf-8");
    }
  }
  // Without validators an If-Range never matches: the whole file.
  HttpResponse res = rig.Get("/static/js/digits.txt", http::verb::get,
                             {{http::field::range, "bytes=0-1"}, {http::field::if_range, "\"x\""}});
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(body(res), kDigits);
}

TEST(WebDashboard, MissingPageAnswers500) {
  const Asset noPage[] = {{"static/js/app.js", "x"}};
  Rig rig({}, noPage);
  HttpResponse res = rig.Get("/");
  EXPECT_EQ(res.result(), http::status::internal_server_error);
  EXPECT_EQ(str(res[http::field::content_type]), "text/plain; charset=utf-8");
  EXPECT_EQ(body(res), "template not found\n");
}

TEST(WebStats, NoCameras) {
  Rig rig(std::vector<CameraConfig>{});
  HttpResponse res = rig.Get("/api/stats");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(str(res[http::field::content_type]), "application/json");
  EXPECT_EQ(str(res[http::field::access_control_allow_origin]), "*");
  EXPECT_EQ(withoutTimestamp(body(res)),
            R"({"cameras":[],"total_cuts":0,"avg_between":"00:00:00","session_start":"00:00:00",)"
            R"("connected":false,"timestamp":T})"
            "\n");
}

TEST(WebStats, BeforeTheFirstCut) {
  Rig rig;
  rig.At(0s, 1);
  rig.clock->Advance(7s);
  EXPECT_EQ(withoutTimestamp(body(rig.Get("/api/stats"))),
            twoCameraStats({7, 0, 0}, {0, 0, 0}, 0, "00:00:00", "00:00:00"));
}

TEST(WebStats, SessionFiguresAndAReset) {
  Rig rig;
  rig.At(0s, 1);
  rig.At(10s, 2);  // session starts, camera 2 on air
  std::string start = localClock(std::chrono::system_clock::to_time_t(rig.clock->Now().wall));
  rig.At(30s, 1);
  rig.clock->Advance(10s);
  EXPECT_EQ(withoutTimestamp(body(rig.Get("/api/stats"))),
            twoCameraStats({10, 1, 25}, {30, 1, 75}, 2, "00:00:20", start));

  // After a reset and before the next cut the previous session's start stays.
  rig.clock->Advance(5s);
  rig.tracker->Reset();
  rig.At(0s, 1);
  EXPECT_EQ(withoutTimestamp(body(rig.Get("/api/stats"))),
            twoCameraStats({0, 0, 0}, {0, 0, 0}, 0, "00:00:00", start));

  rig.source->Lose();
  EXPECT_NE(body(rig.Get("/api/stats")).find(R"("connected":false)"), std::string::npos);
}

TEST(WebStats, MarkupInNamesIsEscapedAndTimestampIsNow) {
  Rig rig({{3, "<b>Kran</b> & Co"}});
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string json = body(rig.Get("/api/stats"));
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  EXPECT_NE(json.find(R"("name":"\u003cb\u003eKran\u003c/b\u003e \u0026 Co")"), std::string::npos)
      << json;
  ASSERT_TRUE(json.ends_with("}\n")) << json;
  ASSERT_FALSE(timestampOf(json).empty()) << json;
  int64_t stamp = std::stoll(timestampOf(json));
  EXPECT_GE(stamp, before.count());
  EXPECT_LE(stamp, after.count());
}

// The rig's tracker with a cut log; two cuts ten seconds apart.
struct CutRig : Rig {
  testing::TempDir dir;
  CutRig() {
    Config config;
    config.Cameras = {{{1, "Cam 1"}, {2, "Bühne <2>"}}};
    tracker =
        std::make_shared<Tracker>(source, config, clock, std::make_shared<CutLog>(dir.path()));
    server = std::make_unique<WebServer>(tracker, 0, FileSet(kFiles));
    At(0s, 1);
    At(10s, 2);
  }
};

TEST(WebCuts, TheSessionAsCompactJson) {
  CutRig rig;
  auto res = rig.Get("/api/cuts");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(str(res[http::field::content_type]), "application/json");
  EXPECT_EQ(str(res[http::field::access_control_allow_origin]), "*");
  auto session = rig.tracker->GetCuts();
  ASSERT_EQ(session.events.size(), 2u);
  EXPECT_EQ(body(res), R"({"session_start":")" + FormatRFC3339Milli(session.start.wall) +
                           R"(","events":[)" + EncodeCutEvent(session.events[0]) + "," +
                           EncodeCutEvent(session.events[1]) + "]}\n");
  EXPECT_NE(body(res).find(R"("cameras":["Bühne \u003c2\u003e"])"), std::string::npos);
}

// Monitoring reads the problem list: 200 while it is empty, 503 while a
// background step keeps failing; /api/stats is not touched by it.
TEST(WebHealth, OkUntilAProblemAndAgainWhenItClears) {
  ClearProblems();
  Rig rig;
  rig.At(0s, 1);
  const std::string stats = withoutTimestamp(body(rig.Get("/api/stats")));
  auto ok = rig.Get("/api/health");
  EXPECT_EQ(ok.result(), http::status::ok);
  EXPECT_EQ(str(ok[http::field::content_type]), "application/json");
  EXPECT_EQ(body(ok), "{\"ok\":true,\"problems\":[]}\n");

  ReportStep("writing cut log", Result<void>(Fail("write x: No space left on device")));
  auto failing = rig.Get("/api/health");
  EXPECT_EQ(failing.result(), http::status::service_unavailable);
  EXPECT_EQ(body(failing), EncodeHealth(CurrentProblems()) + "\n");
  EXPECT_NE(body(failing).find(R"("what":"writing cut log","error":"write x: No space)"),
            std::string::npos);
  EXPECT_EQ(withoutTimestamp(body(rig.Get("/api/stats"))), stats);

  ReportStep("writing cut log", Result<void>{});
  EXPECT_EQ(rig.Get("/api/health").result(), http::status::ok);
  ClearProblems();
}

// A page holding the first N events asks for the rest with ?since=N; the
// answer says where it starts ("first") and where the next one will
// ("next"), so a page that missed a reset, or whose events memory let go,
// sees it and loads again from 0.
TEST(WebCuts, SinceAnIndex) {
  CutRig rig;
  rig.At(10s, 1);
  const auto session = rig.tracker->GetCuts();
  ASSERT_EQ(session.events.size(), 3u);
  const std::string start = FormatRFC3339Milli(session.start.wall);
  auto tail = [&](int first, int next, std::vector<size_t> events) {
    std::string json = fmt::format(R"({{"session_start":"{}","first":{},"next":{},"events":[)",
                                   start, first, next);
    for (size_t i : events)
      json += (i == events.front() ? "" : ",") + EncodeCutEvent(session.events[i]);
    return json + "]}\n";
  };
  struct Case {
    const char* target;
    std::string body;
  } cases[] = {
      {"/api/cuts?since=0", tail(0, 3, {0, 1, 2})},
      {"/api/cuts?since=1", tail(1, 3, {1, 2})},
      {"/api/cuts?fps=25&since=2", tail(2, 3, {2})},
      {"/api/cuts?since=3", tail(3, 3, {})},
      {"/api/cuts?since=4", tail(3, 3, {})},
      {"/api/cuts?since=9223372036854775807", tail(3, 3, {})},
  };
  for (const auto& c : cases) {
    auto res = rig.Get(c.target);
    EXPECT_EQ(res.result(), http::status::ok) << c.target;
    EXPECT_EQ(str(res[http::field::content_type]), "application/json") << c.target;
    EXPECT_EQ(body(res), c.body) << c.target;
  }
  // Without it, the whole session as always, whatever else the query holds.
  EXPECT_EQ(body(rig.Get("/api/cuts?fps=25")), EncodeCutSession(session) + "\n");

  for (const char* bad : {"", "x", "-1", "+1", "1.5", "1e3", "%31x", "99999999999999999999"}) {
    auto res = rig.Get(std::string("/api/cuts?since=") + bad);
    EXPECT_EQ(res.result(), http::status::bad_request) << bad;
    EXPECT_EQ(body(res), "since must be a whole number from 0\n") << bad;
  }
  EXPECT_EQ(rig.Get("/api/cuts?since").result(), http::status::bad_request);

  // A reset begins a new session with the picture on air: the page that
  // held three events is told by a new session_start and a "first" short of
  // what it asked.
  rig.clock->Advance(10s);
  rig.tracker->Reset();
  const auto fresh = rig.tracker->GetCuts();
  ASSERT_EQ(fresh.events.size(), 1u);
  EXPECT_NE(fresh.start.wall, session.start.wall);
  EXPECT_EQ(body(rig.Get("/api/cuts?since=3")),
            fmt::format(R"({{"session_start":"{}","first":1,"next":1,"events":[]}})",
                        FormatRFC3339Milli(fresh.start.wall)) +
                "\n");
  EXPECT_EQ(body(rig.Get("/api/cuts?since=0")),
            fmt::format(R"({{"session_start":"{}","first":0,"next":1,"events":[{}]}})",
                        FormatRFC3339Milli(fresh.start.wall), EncodeCutEvent(fresh.events[0])) +
                "\n");
}

TEST(WebCuts, BeforeAnyPicture) {
  Rig rig;
  EXPECT_EQ(body(rig.Get("/api/cuts")), R"({"session_start":"0001-01-01T00:00:00Z","events":[]})"
                                        "\n");
  auto edl = rig.Get("/api/edl");
  EXPECT_EQ(edl.result(), http::status::ok);
  EXPECT_EQ(body(edl), "TITLE: cuts_0001-01-01_00-00-00\nFCM: NON-DROP FRAME\n\n");
}

TEST(WebEdl, RatesAndTheirRefusal) {
  CutRig rig;
  std::string file = CutLogName(rig.tracker->GetCuts().start, ".edl");
  struct Case {
    const char* target;
    http::status status;
    const char* fcm;  // empty: the refusal
  } cases[] = {
      {"/api/edl", http::status::ok, "FCM: NON-DROP FRAME"},
      {"/api/edl?fps=25", http::status::ok, "FCM: NON-DROP FRAME"},
      {"/api/edl?fps=29.97", http::status::ok, "FCM: DROP FRAME"},
      {"/api/edl?x=1&fps=59%2E94", http::status::ok, "FCM: DROP FRAME"},
      {"/api/edl?fps=23.976", http::status::ok, "FCM: NON-DROP FRAME"},
      {"/api/edl?fps=26", http::status::bad_request, ""},
      {"/api/edl?fps=", http::status::bad_request, ""},
      {"/api/edl?fps", http::status::bad_request, ""},
      {"/api/edl?fps=%zz", http::status::bad_request, ""},
  };
  for (const auto& c : cases) {
    auto res = rig.Get(c.target);
    EXPECT_EQ(res.result(), c.status) << c.target;
    EXPECT_EQ(str(res[http::field::content_type]), "text/plain; charset=utf-8") << c.target;
    if (*c.fcm == '\0') {
      EXPECT_EQ(body(res), "fps must be one of 23.976, 24, 25, 29.97, 30, 50, 59.94, 60\n");
      continue;
    }
    EXPECT_EQ(str(res[http::field::content_disposition]), "attachment; filename=\"" + file + "\"");
    EXPECT_NE(body(res).find(std::string(c.fcm) + "\n\n001  CAM_1    V     C        "),
              std::string::npos)
        << c.target << "\n"
        << body(res);
    EXPECT_NE(body(res).find("002  BUEHNE_2 V     C        "), std::string::npos) << body(res);
  }
}

// A time zone in which it is about noon now.
std::string noonZone() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  int offset = (12 - utc.tm_hour + 24) % 24;
  if (offset > 12) offset -= 24;
  // POSIX zones count west of Greenwich: "NOON-5" is five hours ahead of UTC.
  return (offset >= 0 ? "NOON-" : "NOON+") + std::to_string(std::abs(offset));
}

TEST(WebEdl, PartsByNumber) {
  // 1,000 changes of the last 20 minutes, around noon so that no midnight splits them.
  const std::string zoneName = noonZone();
  testing::ZoneGuard zone(zoneName.c_str());
  testing::TempDir dir;
  Rig rig;
  Config config;
  config.Cameras = {{{1, "Cam 1"}, {2, "Cam 2"}}};
  rig.clock->JumpWall(std::chrono::system_clock::now() - rig.clock->Now().wall - 20min);
  rig.tracker = std::make_shared<Tracker>(rig.source, config, rig.clock,
                                          std::make_shared<CutLog>(dir.path()));
  rig.server = std::make_unique<WebServer>(rig.tracker, 0, FileSet(kFiles));
  for (int i = 0; i < 1000; ++i) rig.At(1s, 1 + i % 2);
  const std::string base = CutLogName(rig.tracker->GetCuts().start, "");
  struct Case {
    const char* target;
    http::status status;
    std::string file;   // empty: no download
    const char* start;  // of the body
  } cases[] = {
      {"/api/edl?fps=25", http::status::ok, base + ".edl", "TITLE: cuts_"},
      {"/api/edl?fps=25&part=1", http::status::ok, base + ".edl", "TITLE: cuts_"},
      {"/api/edl?part=2&fps=50", http::status::ok, base + "_part2.edl", "TITLE: cuts_"},
      {"/api/edl?part=3", http::status::not_found, "", "no such part"},
      {"/api/edl?part=0", http::status::bad_request, "", "part must be"},
      {"/api/edl?part=+1", http::status::bad_request, "", "part must be"},
      {"/api/edl?part=x", http::status::bad_request, "", "part must be"},
      {"/api/edl?part=", http::status::bad_request, "", "part must be"},
  };
  for (const auto& c : cases) {
    auto res = rig.Get(c.target);
    EXPECT_EQ(res.result(), c.status) << c.target;
    EXPECT_TRUE(body(res).starts_with(c.start)) << c.target << "\n" << body(res).substr(0, 200);
    if (c.status == http::status::bad_request) continue;
    EXPECT_EQ(str(res["X-Edl-Parts"]), "2") << c.target;
    if (!c.file.empty()) {
      EXPECT_EQ(str(res[http::field::content_disposition]),
                "attachment; filename=\"" + c.file + "\"")
          << c.target;
    }
  }
  EXPECT_NE(body(rig.Get("/api/edl?part=2")).find(" PART 2 OF 2\n"), std::string::npos);
}

TEST(WebTimeline, XmlAndOtioDownloads) {
  CutRig rig;
  const std::string base = CutLogName(rig.tracker->GetCuts().start, "");
  struct Case {
    const char* target;
    http::status status;
    const char* type;
    std::string file;
    const char* content;
  } cases[] = {
      {"/api/timeline.xml", http::status::ok, "application/xml; charset=utf-8", base + ".xml",
       "<name>Bühne &lt;2&gt;</name>"},
      {"/api/timeline.xml?fps=29.97", http::status::ok, "application/xml; charset=utf-8",
       base + ".xml", "<displayformat>DF</displayformat>"},
      {"/api/timeline.otio?fps=50", http::status::ok, "application/json", base + ".otio",
       "\"rate\": 50,"},
      {"/api/timeline.otio", http::status::ok, "application/json", base + ".otio",
       "\"name\": \"Bühne \\u003c2\\u003e\""},
      {"/api/timeline.xml?fps=26", http::status::bad_request, "text/plain; charset=utf-8", "",
       "fps must be one of"},
      {"/api/timeline.otio?fps=", http::status::bad_request, "text/plain; charset=utf-8", "",
       "fps must be one of"},
  };
  for (const auto& c : cases) {
    auto res = rig.Get(c.target);
    EXPECT_EQ(res.result(), c.status) << c.target;
    EXPECT_EQ(str(res[http::field::content_type]), c.type) << c.target;
    EXPECT_NE(body(res).find(c.content), std::string::npos) << c.target << "\n" << body(res);
    if (!c.file.empty()) {
      EXPECT_EQ(str(res[http::field::content_disposition]),
                "attachment; filename=\"" + c.file + "\"")
          << c.target;
    }
  }
}

TEST(WebAssets, BuiltInFilesAreThere) {
  FileSet files(EmbeddedAssets());
  for (std::string path : {"static/fonts/Inter-Regular.ttf", "static/fonts/Inter-SemiBold.ttf",
                           "static/fonts/Inter-Bold.ttf", "static/fonts/Inter-Black.ttf"}) {
    auto font = files.Open(path);
    ASSERT_TRUE(font) << path;
    EXPECT_GT(font->size(), 100000u);
    EXPECT_TRUE(font->starts_with(kFont.substr(0, 4))) << path;
  }
  auto chart = files.Open("static/js/chart.umd.min.js");
  ASSERT_TRUE(chart);
  EXPECT_NE(chart->substr(0, 200).find("Chart.js v4.4.7"), std::string::npos);
  auto css = files.Open("static/css/dashboard.css");
  ASSERT_TRUE(css);
  for (std::string rule :
       {".live-badge", "@keyframes tally-blink", ".bg-surface-raised", ".text-cyan"}) {
    EXPECT_NE(css->find(rule), std::string::npos) << rule;
  }
  auto page = files.Open("templates/dashboard.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>Shotrally</title>"), std::string::npos);
  // The credit line links where the terminal's footer does.
  EXPECT_NE(page->find("href=\"" + std::string(ProjectURL) + "\""), std::string::npos);
  auto onAir = files.Open("templates/onair.html");
  ASSERT_TRUE(onAir);
  EXPECT_NE(onAir->find("<title>Shotrally On Air</title>"), std::string::npos);
  auto feed = files.Open("static/js/feed.js");
  ASSERT_TRUE(feed);
  EXPECT_NE(feed->find("function startFeed("), std::string::npos);
  EXPECT_EQ(files.List("static"), (std::vector<std::string>{"css/", "fonts/", "js/"}));
}

// --- Over real sockets -------------------------------------------------------

// A server on a free loopback port, serving on its own loop.
struct LiveServer {
  Rig rig;

  explicit LiveServer(WebLimits limits, std::function<void()> acceptHook = {},
                      std::vector<CameraConfig> cameras = {{1, "Cam 1"}})
      : rig(std::move(cameras), kFiles, limits) {
    rig.server->SetAcceptHook(std::move(acceptHook));
    EXPECT_TRUE(rig.server->Listen());
    EXPECT_TRUE(rig.server->Start());
  }
  ~LiveServer() { EXPECT_TRUE(rig.server->Stop()); }
  int Port() const { return rig.server->Port(); }
};

// A client connection with generous time limits.
struct Client {
  net::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;

  explicit Client(int port) {
    stream.expires_after(10s);
    stream.connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  void Send(std::string_view bytes) {
    stream.expires_after(10s);
    net::write(stream, net::buffer(bytes.data(), bytes.size()));
  }
  http::response<http::string_body> Read() {
    http::response<http::string_body> res;
    stream.expires_after(10s);
    http::read(stream, buffer, res);
    return res;
  }
  // True when the server closed the connection (within the time limit).
  bool Closed() {
    char byte;
    beast::error_code ec;
    stream.expires_after(10s);
    stream.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }
};

constexpr std::string_view kGet = "GET /api/stats HTTP/1.1\r\nHost: x\r\n\r\n";

// A request sent on a connection of its own and the status it must get.
struct requestCase {
  std::string name;
  std::string request;
  http::status status;
};

// Sends each case on a new connection; any answer but 200 also closes it.
void expectAnswers(const LiveServer& server, std::span<const requestCase> cases) {
  for (const requestCase& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.Port());
    client.Send(c.request);
    EXPECT_EQ(client.Read().result(), c.status);
    if (c.status != http::status::ok) {
      EXPECT_TRUE(client.Closed());
    }
  }
}

TEST(WebNetwork, KeepAliveAndPipelining) {
  LiveServer server({});
  Client client(server.Port());
  client.Send(kGet);
  EXPECT_EQ(client.Read().result(), http::status::ok);
  client.Send(std::string(kGet) + "HEAD /static/js/app.js HTTP/1.1\r\nHost: x\r\n\r\n" +
              std::string(kGet));
  EXPECT_NE(client.Read().body().find("\"cameras\""), std::string::npos);
  // A HEAD answer carries a length but no body: the parser must be told.
  {
    http::response_parser<http::string_body> parser;
    parser.skip(true);
    client.stream.expires_after(10s);
    http::read(client.stream, client.buffer, parser);
    EXPECT_EQ(parser.get()[http::field::content_length], "11");
  }
  EXPECT_EQ(client.Read().result(), http::status::ok);

  Client old(server.Port());
  old.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Read().body(), kPage);
  EXPECT_TRUE(old.Closed());
}

// A client of /api/events: the head, then one event after another.
struct StreamClient {
  net::io_context io;
  tcp::socket socket{io};
  std::string buffer;

  // `receiveBuffer` bytes of socket buffer (0: the system's), set before
  // connecting so that the window the server sees is that small.
  explicit StreamClient(int port, int receiveBuffer = 0) {
    socket.open(tcp::v4());
    if (receiveBuffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
    timeval limit{20, 0};  // a read that waits longer fails the test instead of hanging it
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    socket.connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    std::string_view request = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
    net::write(socket, net::buffer(request.data(), request.size()));
  }
  // The answer's head; "" when none came.
  std::string Head() { return Next("\r\n\r\n"); }
  // The next event; "" when the stream ended or nothing came for 20 s.
  std::string Next(std::string_view end = "\n\n") {
    for (;;) {
      if (auto at = buffer.find(end); at != std::string::npos) {
        std::string part = buffer.substr(0, at + end.size());
        buffer.erase(0, at + end.size());
        return part;
      }
      // Read directly, so that the socket's time limit holds.
      char chunk[4096];
      ssize_t got = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
      if (got <= 0) return "";
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // The next event that holds `text`, skipping the others; "" when none came.
  std::string NextWith(std::string_view text) {
    for (;;) {
      std::string event = Next();
      if (event.empty() || event.find(text) != std::string::npos) return event;
    }
  }
};

constexpr std::string_view kEventHead = "HTTP/1.1 200 OK\r\n";

TEST(WebEvents, TheCurrentFiguresAtOnceThenEachChange) {
  WebLimits limits;
  limits.eventBeat = std::chrono::hours(1);  // only changes send events
  limits.answerMaxAge = std::chrono::hours(1);
  LiveServer server(limits, {}, {{1, "Cam 1"}, {2, "Cam 2"}});
  Rig& rig = server.rig;
  rig.At(0s, 1);
  rig.At(10s, 2);

  StreamClient client(server.Port());
  std::string head = client.Head();
  EXPECT_TRUE(head.starts_with(kEventHead)) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // The body /api/stats answers, as one event.
  EXPECT_EQ(client.Next(), "data: " + body(rig.Get("/api/stats")) + "\n");

  for (int cut = 2; cut <= 6; ++cut) {
    rig.At(1s, cut % 2 + 1);
    std::string event = client.Next();
    EXPECT_TRUE(event.starts_with("data: {")) << event;
    EXPECT_NE(event.find(fmt::format(R"("total_cuts":{},)", cut)), std::string::npos) << event;
  }
  rig.source->SetConnected(false);
  EXPECT_NE(client.Next().find(R"("connected":false)"), std::string::npos);

  // A HEAD gets the head alone and the connection goes on as any other.
  Client plain(server.Port());
  plain.Send("HEAD /api/events HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(kGet));
  {
    http::response_parser<http::string_body> parser;
    parser.skip(true);
    plain.stream.expires_after(10s);
    http::read(plain.stream, plain.buffer, parser);
    EXPECT_EQ(str(parser.get()[http::field::content_type]), "text/event-stream");
  }
  EXPECT_EQ(plain.Read().result(), http::status::ok);
}

TEST(WebEvents, AStalledStreamIsDroppedAndTheOthersGoOn) {
  WebLimits limits;
  limits.eventBeat = std::chrono::hours(1);
  limits.answerMaxAge = std::chrono::hours(1);
  // Long names make each event large, so that a few fill what the kernel holds.
  std::vector<CameraConfig> cameras;
  for (int id = 1; id <= 100; ++id) cameras.push_back({id, fmt::format("{:-<120}", id)});
  LiveServer server(limits, {}, cameras);
  Rig& rig = server.rig;
  rig.At(0s, 1);

  StreamClient stalled(server.Port(), 4096);  // sends its request, then never reads
  StreamClient reader(server.Port());
  ASSERT_TRUE(reader.Head().starts_with(kEventHead));
  ASSERT_NE(reader.Next().find(R"("total_cuts":0,)"), std::string::npos);
  constexpr int kCuts = 80;
  for (int cut = 1; cut <= kCuts; ++cut) {
    rig.At(1s, cut % 2 + 1);
    std::string want = fmt::format(R"("total_cuts":{},)", cut);
    ASSERT_NE(reader.NextWith(want), "") << "the reading stream missed cut " << cut;
  }
  // The stalled stream was closed behind what it had taken in: read now, it
  // ends before the last cut.
  std::string last;
  for (std::string event = stalled.Next(); !event.empty(); event = stalled.Next()) last = event;
  EXPECT_EQ(last.find(fmt::format(R"("total_cuts":{},)", kCuts)), std::string::npos) << last;
  EXPECT_NE(last.find("data: {"), std::string::npos) << last;
  char byte;
  errno = 0;
  ssize_t got = ::recv(stalled.socket.native_handle(), &byte, 1, 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << errno;
}

TEST(WebNetwork, MalformedAndOversizedRequestsGetAnErrorAndTheServerGoesOn) {
  WebLimits limits;
  limits.headerLimit = 1024;
  limits.bodyLimit = 16;
  LiveServer server(limits);
  const requestCase cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", http::status::bad_request},
      {"an unknown version", "GET / HTTP/9.9\r\n\r\n", http::status::bad_request},
      {"a length that is no number", "GET / HTTP/1.1\r\nContent-Length: nope\r\n\r\n",
       http::status::bad_request},
      {"a field beyond the header limit",
       "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       http::status::request_header_fields_too_large},
      {"a body beyond the body limit",
       "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
       http::status::payload_too_large},
  };
  expectAnswers(server, cases);
  Client client(server.Port());
  client.Send("POST /api/stats HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(client.Read().result(), http::status::ok);
}

// Many tiny fields cost memory far beyond their bytes: at most
// maxHeaderFields, in the header or as trailers of a chunked body.
TEST(WebNetwork, HeaderFieldsBeyondTheLimitAreRefused) {
  WebLimits limits;
  limits.maxHeaderFields = 100;
  LiveServer server(limits);
  auto fields = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "a:\r\n";
    return text;
  };
  const requestCase cases[] = {
      {"100 fields", "GET /api/stats HTTP/1.1\r\n" + fields(100) + "\r\n", http::status::ok},
      {"101 fields", "GET /api/stats HTTP/1.1\r\n" + fields(101) + "\r\n",
       http::status::request_header_fields_too_large},
      {"4000 fields", "GET /api/stats HTTP/1.1\r\n" + fields(4000) + "\r\n",
       http::status::request_header_fields_too_large},
      {"101 with the trailers",
       "POST /api/stats HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + fields(1) + "\r\n0\r\n" +
           fields(99) + "\r\n",
       http::status::request_header_fields_too_large},
  };
  expectAnswers(server, cases);
}

// A line that fills the whole read buffer and still has not ended cannot be
// read any further: it is refused at once, not when the request's time is up
// (meanwhile the server would ask for nothing more again and again).
TEST(WebNetwork, ALineAsLongAsTheBufferIsRefusedAtOnce) {
  WebLimits limits;
  limits.headerLimit = 4096;
  limits.requestTimeout = 60s;
  limits.idleTimeout = 60s;
  LiveServer server(limits);
  const requestCase cases[] = {
      {"a chunk size",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(8192, '1'),
       http::status::bad_request},
      {"a field", "GET / HTTP/1.1\r\nX: " + std::string(8192, 'x'),
       http::status::request_header_fields_too_large},
  };
  expectAnswers(server, cases);
}

// Requests sent back to back beyond what the read buffer holds are all
// answered, in order: a full buffer of whole requests is no long line.
TEST(WebNetwork, PipelinedRequestsBeyondTheBufferAreAllAnswered) {
  WebLimits limits;
  limits.headerLimit = 4096;
  LiveServer server(limits);
  Client client(server.Port());
  std::string burst;
  const int count = 300;  // about 10 KB, more than twice the buffer
  for (int i = 0; i < count; ++i) {
    burst += i % 2 ? std::string(kGet) : "HEAD /static/js/app.js HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  client.Send(burst);
  for (int i = 0; i < count; ++i) {
    if (i % 2) {
      ASSERT_NE(client.Read().body().find("\"cameras\""), std::string::npos) << i;
    } else {
      http::response_parser<http::string_body> parser;
      parser.skip(true);
      client.stream.expires_after(10s);
      http::read(client.stream, client.buffer, parser);
      ASSERT_EQ(parser.get().result(), http::status::ok) << i;
    }
  }
}

TEST(WebNetwork, IdleAndSlowConnectionsAreClosed) {
  WebLimits limits;
  limits.idleTimeout = 300ms;
  limits.requestTimeout = 300ms;
  LiveServer server(limits);
  Client idle(server.Port());
  idle.Send(kGet);
  EXPECT_EQ(idle.Read().result(), http::status::ok);
  EXPECT_TRUE(idle.Closed());

  Client slow(server.Port());
  slow.Send("GET / HTTP/1.1\r\n");  // the rest never comes
  EXPECT_TRUE(slow.Closed());
}

TEST(WebNetwork, AClientThatStopsReadingIsClosedAfterTheWriteTimeout) {
  WebLimits limits;
  limits.writeTimeout = 300ms;
  limits.idleTimeout = 20s;
  limits.requestTimeout = 20s;
  LiveServer server(limits);
  // A tiny receive window: the answers to these requests cannot all be
  // taken, so the server's write waits on a client that never reads.
  net::io_context io;
  tcp::socket reader(io);
  reader.open(tcp::v4());
  reader.set_option(net::socket_base::receive_buffer_size(2048));
  reader.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(server.Port())));
  // Requests go until the server takes no more: its answers fill its own
  // buffers and the write waits, so it reads nothing either.
  reader.non_blocking(true);
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += kGet;
  std::size_t sent = 0;
  pollfd writable{reader.native_handle(), POLLOUT, 0};
  // (It may give up on the client before that: then the writes fail.)
  for (beast::error_code ec; !ec && sent < 64 * 1024 * 1024;) {
    sent += reader.write_some(net::buffer(requests), ec);
    if (ec == net::error::would_block) {
      if (::poll(&writable, 1, 1000) == 0) break;
      ec = {};
    }
  }
  const std::size_t asked = sent / kGet.size();
  std::this_thread::sleep_for(500ms);

  // Others are served meanwhile.
  Client other(server.Port());
  other.Send(kGet);
  EXPECT_EQ(other.Read().result(), http::status::ok);

  // What the server wrote before it gave up can still be read, then the end.
  reader.non_blocking(false);
  pollfd ready{reader.native_handle(), POLLIN, 0};
  std::string received;
  beast::error_code ec;
  while (!ec && ::poll(&ready, 1, 10'000) == 1) {
    char chunk[4096];
    received.append(chunk, reader.read_some(net::buffer(chunk), ec));
  }
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  std::size_t answers = 0;
  for (auto at = received.find("HTTP/1.1 200"); at != std::string::npos;
       at = received.find("HTTP/1.1 200", at + 1)) {
    ++answers;
  }
  EXPECT_LT(answers, asked);
}

TEST(WebNetwork, ANewConnectionMustSendItsRequestLineSoon) {
  WebLimits limits;
  limits.firstRequestTimeout = 300ms;
  limits.idleTimeout = 20s;
  limits.requestTimeout = 20s;
  LiveServer server(limits);
  Client silent(server.Port());
  Client trickle(server.Port());
  trickle.Send("GET /api/st");  // the request line never ends
  Client dashboard(server.Port());
  dashboard.Send(kGet);
  EXPECT_EQ(dashboard.Read().result(), http::status::ok);
  EXPECT_TRUE(silent.Closed());
  EXPECT_TRUE(trickle.Closed());
  // A connection that asked once waits for its next request the keep-alive time.
  dashboard.Send(kGet);
  EXPECT_EQ(dashboard.Read().result(), http::status::ok);
}

TEST(WebNetwork, AtTheLimitTheLongestIdleConnectionMakesRoom) {
  WebLimits limits;
  limits.maxConnections = 3;
  LiveServer server(limits);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(server.Port()));
    clients.back()->Send(kGet);
    EXPECT_EQ(clients.back()->Read().result(), http::status::ok);
  }
  clients[0]->Send(kGet);  // now the second is idle longest
  EXPECT_EQ(clients[0]->Read().result(), http::status::ok);

  Client newcomer(server.Port());
  newcomer.Send(kGet);
  EXPECT_EQ(newcomer.Read().result(), http::status::ok);
  EXPECT_TRUE(clients[1]->Closed());
  for (int i : {0, 2}) {
    clients[i]->Send(kGet);
    EXPECT_EQ(clients[i]->Read().result(), http::status::ok) << i;
  }

  // All busy with unfinished requests: the oldest request gives way.
  // Apart by a moment, so that the server sees them begin in this order.
  for (Client* c : {clients[0].get(), clients[2].get(), &newcomer}) {
    c->Send("GET / HTTP/1.1\r\n");
    std::this_thread::sleep_for(100ms);
  }
  Client late(server.Port());
  late.Send(kGet);
  EXPECT_EQ(late.Read().result(), http::status::ok);
  EXPECT_TRUE(clients[0]->Closed());
  clients[2]->Send("Host: x\r\n\r\n");
  EXPECT_EQ(clients[2]->Read().result(), http::status::ok);
}

TEST(WebNetwork, RefusedFramingClosesBeforeTheBodyIsReadAsARequest) {
  LiveServer server({});
  const std::string smuggled = "GET /static/js/app.js HTTP/1.1\r\nHost: x\r\n\r\n";
  Client bad(server.Port());
  bad.Send("POST /api/stats HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" +
           smuggled);
  EXPECT_EQ(bad.Read().result(), http::status::bad_request);
  EXPECT_TRUE(bad.Closed());

  // A chunked body is read and dropped, and the next request follows it.
  Client good(server.Port());
  good.Send(
      "POST /api/stats HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n" +
      smuggled);
  EXPECT_EQ(good.Read().result(), http::status::ok);
  EXPECT_EQ(good.Read().body(), "let x = 1;\n");
}

TEST(WebNetwork, BodiesBeyondTheLimitAreRefusedAlsoWhenChunked) {
  WebLimits limits;
  limits.bodyLimit = 1000;
  LiveServer server(limits);
  Client client(server.Port());
  client.Send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 3; ++i) client.Send("190\r\n" + std::string(400, 'x') + "\r\n");
  EXPECT_EQ(client.Read().result(), http::status::payload_too_large);
  EXPECT_TRUE(client.Closed());
}

TEST(WebNetwork, AFailureInTheAcceptPathIsLoggedOnceAndAcceptingGoesOn) {
  int failures = 2;  // touched on the server's thread only
  ::testing::internal::CaptureStderr();
  LiveServer server({}, [&failures] {
    if (failures > 0) {
      --failures;
      throw std::runtime_error("no room for a session");
    }
  });
  for (int i = 0; i < 2; ++i) {
    Client refused(server.Port());
    EXPECT_TRUE(refused.Closed());
  }
  Client client(server.Port());
  client.Send(kGet);
  EXPECT_EQ(client.Read().result(), http::status::ok);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("[web] accepting a connection: no room for a session\n"), log.rfind("[web]"))
      << log;
  EXPECT_NE(log.find("[web] accepting a connection: no room for a session\n"), std::string::npos)
      << log;
}

TEST(WebNetwork, TakenPortIsAnError) {
  LiveServer server({});
  Rig other;
  WebServer second(other.tracker, server.Port());
  auto listening = second.Listen();
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error().message,
            "listen tcp :" + std::to_string(server.Port()) + ": bind: Address already in use");
  EXPECT_FALSE(second.Start());
}

// The configured number reaches the socket unchanged or not at all: 70000
// must not listen on 4464, nor 2^32 + 8080 on 8080.
TEST(WebNetwork, PortsOutsideTheRangeAreRefused) {
  for (int64_t port : {int64_t{70000}, int64_t{65536}, int64_t{-1}, (int64_t{1} << 32) + 8080,
                       std::numeric_limits<int64_t>::min()}) {
    Rig rig;
    WebServer server(rig.tracker, port);
    auto listening = server.Listen();
    ASSERT_FALSE(listening) << port;
    EXPECT_EQ(listening.error().message, "listen tcp :" + std::to_string(port) + ": invalid port");
    EXPECT_EQ(server.Port(), 0) << port;
  }
}

// Whether a TCP connection to `host`:`port` is taken (the listener need not
// accept it: the system completes it on the listener's behalf).
bool Connects(const char* host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &a.sin_addr);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return connected;
}

// Bound to 127.0.0.1, the server is not reached through another local
// address; an address that is none is refused.
TEST(WebNetwork, ListensOnlyOnTheBindAddress) {
  Rig rig;
  WebServer bad(rig.tracker, 0);
  bad.BindTo("localhost");
  auto refused = bad.Listen();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "listen tcp localhost:0: invalid address");

  WebServer server(rig.tracker, 0);
  server.BindTo("127.0.0.1");
  ASSERT_TRUE(server.Listen());
  EXPECT_TRUE(Connects("127.0.0.1", server.Port()));
  int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in second{};
  second.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &second.sin_addr);
  const bool hasSecond = bind(probe, reinterpret_cast<sockaddr*>(&second), sizeof second) == 0;
  close(probe);
  if (!hasSecond) GTEST_SKIP() << "127.0.0.2 is no local address here";
  EXPECT_FALSE(Connects("127.0.0.2", server.Port()));
}

// True when the server closes the connection on `fd` within 10 s; what it
// still sends before is read and dropped.
bool closedSoon(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left <= 0ms || poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
    char chunk[4096];
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0) return false;
  }
}

// Stop ends every connection at once (a kept-alive one between requests, one
// with half a request, an event stream) and the listener with them, and a
// second Stop is harmless.
TEST(WebNetwork, StopClosesTheListenerAndEveryConnection) {
  Rig rig;
  ASSERT_TRUE(rig.server->Start());
  const int port = rig.server->Port();
  Client idle(port);
  idle.Send(kGet);
  ASSERT_EQ(idle.Read().result(), http::status::ok);
  Client halfway(port);
  halfway.Send("GET /api/stats HTTP/1.1\r\nHo");
  StreamClient stream(port);
  ASSERT_TRUE(stream.Head().starts_with(kEventHead));
  ASSERT_TRUE(eventually([&] { return !stream.Next().empty(); }));

  EXPECT_TRUE(rig.server->Stop());
  EXPECT_TRUE(closedSoon(idle.stream.socket().native_handle()));
  EXPECT_TRUE(closedSoon(halfway.stream.socket().native_handle()));
  EXPECT_TRUE(closedSoon(stream.socket.native_handle()));
  EXPECT_FALSE(Connects("127.0.0.1", port));
  EXPECT_TRUE(rig.server->Stop());
}

// The web server answers on a loop of its own: a tally link's loop that is
// busy (here: held by a job) delays no answer, and Stop ends the server all
// the same.
TEST(WebNetwork, AnswersWhileTheLinksLoopIsHeld) {
  LiveServer server({});
  std::promise<void> release;
  std::promise<void> holding;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(SharedNetworkLoop().Context(), [&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  Client client(server.Port());
  client.Send(kGet);
  auto res = client.Read();
  release.set_value();
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_NE(res.body().find("\"cameras\""), std::string::npos);
}

}  // namespace
}  // namespace cutledger
