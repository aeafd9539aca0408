/*
 * Emulates an OBS websocket server for the show runner, with every session and the picture the
 * clients know living on one asio io_context run by a thread of its own. Show and Restart post
 * work onto that context from the caller's thread, and Serve drives the Runner on the caller's
 * thread every 5 ms, printing the lines the network thread logged. A connection goes from accept
 * through the HTTP upgrade and Hello into a read loop, where Identify checks the password and
 * later requests are answered. Outgoing text queues per session and is written one message at a
 * time. The atomic counters let Synced be read from outside the network thread.
 */
#include "obs_server.h"

#include <sodium.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "sources/obs_protocol.h"

namespace cutledger::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

// The subscriptions of a client that names none: every category that is
// not high-volume (bits 0 to 10).
constexpr int64_t kDefaultSubscriptions = (1 << 11) - 1;
// Status codes for answers: only kStatusSuccess makes `result` true and adds responseData.
constexpr int kStatusSuccess = 100;
constexpr int kStatusUnknownRequestType = 204;
constexpr int kStatusResourceNotFound = 600;

// 32 random bytes as padded base64, used as a session's salt and challenge; the encoded-length
// buffer includes the terminating NUL at which the returned string ends.
std::string randomToken() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_ORIGINAL);
  return text;
}

std::string message(int op, const json& data) { return json{{"op", op}, {"d", data}}.dump(); }

std::string eventMessage(std::string_view type, int64_t intent, const json& data) {
  return message(obsOpEvent, {{"eventType", type}, {"eventIntent", intent}, {"eventData", data}});
}

// The scene on the program output: a mix's target from the mix's start.
uint16_t programScene(const MixerState& state) {
  return state.inTransition ? state.preview : state.program;
}

}  // namespace

Result<ObsEventOrder> ParseObsEventOrder(std::string_view text) {
  if (text == "scene-first") return ObsEventOrder::kSceneFirst;
  if (text == "inputs-first") return ObsEventOrder::kInputsFirst;
  if (text == "alternate") return ObsEventOrder::kAlternate;
  return Fail("--order wants scene-first, inputs-first or alternate, got {}", text);
}

Result<ObsFault> ParseObsFault(std::string_view text) {
  if (text == "none") return ObsFault::kNone;
  if (text == "no-hello") return ObsFault::kNoHello;
  if (text == "deep-answer") return ObsFault::kDeepAnswer;
  if (text == "flood") return ObsFault::kFlood;
  return Fail("--fault wants none, no-hello, deep-answer or flood, got {}", text);
}

std::string ObsSceneName(uint16_t input) { return fmt::format("Scene {}", input); }
std::string ObsCameraName(uint16_t input) { return fmt::format("Camera {}", input); }

struct ObsServer::impl {
  // One connection's state. Every handler captures the shared_ptr, so a session lives until its
  // last callback has run; the `sessions` set owns it only while it is connected.
  struct session {
    explicit session(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    // Messages awaiting writing; the front one is the write in flight and stays here until it
    // completes, so its buffer stays valid.
    std::deque<std::string> outbox;
    std::string salt, challenge;
    // Set once Identify passes; only identified sessions get answers to requests and broadcast
    // events.
    bool identified = false;
    // Set on a failed authentication so that the read loop is not armed again while the close
    // runs.
    bool closing = false;
    // Bitmask that broadcast tests against each event's subscription bit.
    int64_t subscriptions = 0;
  };
  using sessionPtr = std::shared_ptr<session>;

  ObsServerOptions options;
  asio::io_context io;
  // Keeps io.run from returning when nothing is pending, e.g. between a Restart's drop and its
  // relisten; only io.stop in the destructor ends it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  tcp::endpoint endpoint;
  std::set<sessionPtr> sessions;
  // The picture as the clients know it (network thread only).
  uint16_t scene = 0;
  std::set<uint16_t> active;
  // Grows as changes show higher inputs and never shrinks; the lists and numberOf cover 1 to this
  // value.
  uint16_t highestInput = 0;
  // Under kAlternate, whether the next scene change goes before its inputs.
  bool sceneFirst = true;
  std::string floodInputs;         // the flood's input list as text, made once
  std::atomic<int64_t> unsent{0};  // changes posted or queued, not yet written
  std::atomic<int> clients{0};     // identified sessions
  std::mutex linesMu;
  std::vector<std::string> lines;
  std::thread thread;

  void log(std::string line) {
    std::lock_guard lock(linesMu);
    lines.push_back(std::move(line));
  }

  // Used by Open and again after Restart. A requested port of 0 is replaced by the bound port from
  // local_endpoint, so a restart listens on the same port; reuse_address lets that rebind succeed
  // while old connections linger.
  Result<void> listen() {
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail("obs listen on {}:{}: {}", options.bind, endpoint.port(), ec.message());
    endpoint = acceptor.local_endpoint();
    accept();
    return {};
  }

  // Rearms itself after each connection; an error means the acceptor was closed, which ends the
  // chain until listen calls accept again.
  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed for a restart
      auto s = std::make_shared<session>(std::move(socket));
      sessions.insert(s);
      upgrade(s);
      accept();
    });
  }

  // The upgrade request is read first: a client that asks for the JSON
  // subprotocol gets it named in the answer, as OBS does.
  void upgrade(const sessionPtr& s) {
    // The upgrade request is read on the TCP layer into `upgrade`, so its subprotocol header can
    // be inspected before async_accept is handed that same request.
    http::async_read(
        s->ws.next_layer(), s->buffer, s->upgrade, [this, s](beast::error_code ec, size_t) {
          if (ec) return drop(s);
          bool json = s->upgrade[http::field::sec_websocket_protocol].find("obswebsocket.json") !=
                      beast::string_view::npos;
          s->ws.set_option(websocket::stream_base::decorator([json](websocket::response_type& res) {
            if (json) res.set(http::field::sec_websocket_protocol, "obswebsocket.json");
          }));
          s->ws.async_accept(s->upgrade, [this, s](beast::error_code ec) {
            if (ec) return drop(s);
            s->ws.text(true);
            log("client-connected");
            // Under kNoHello the read is still armed, so the stream keeps handling the client's
            // frames, including control frames.
            if (options.fault != ObsFault::kNoHello) hello(s);
            read(s);
          });
        });
  }

  void hello(const sessionPtr& s) {
    json d = {{"obsWebSocketVersion", "5.3.0"}, {"rpcVersion", 1}};
    if (!options.password.empty()) {
      s->salt = randomToken();
      s->challenge = randomToken();
      d["authentication"] = {{"challenge", s->challenge}, {"salt", s->salt}};
    }
    send(s, message(obsOpHello, d));
  }

  void read(const sessionPtr& s) {
    // Emptied before each read so that parsing sees only the new message.
    s->buffer.consume(s->buffer.size());
    s->ws.async_read(s->buffer, [this, s](beast::error_code ec, size_t) {
      if (ec) return drop(s);
      // Parsing without exceptions yields a non-object on malformed text, which drops the session.
      json m = json::parse(beast::buffers_to_string(s->buffer.data()), nullptr, false);
      if (!m.is_object() || !m.contains("d") || !m["d"].is_object()) return drop(s);
      int op = m.value("op", -1);
      // A second Identify is ignored, and requests sent before identification get no answer.
      if (op == obsOpIdentify && !s->identified) {
        identify(s, m["d"]);
      } else if (op == obsOpRequest && s->identified && options.fault == ObsFault::kDeepAnswer) {
        deepAnswer(s, m["d"]);
      } else if (op == obsOpRequest && s->identified) {
        answer(s, m["d"]);
      }
      // With kFlood, the message that completes identification is the last one read: flooding
      // starts and the read is never rearmed.
      if (s->identified && options.fault == ObsFault::kFlood) return flood(s, 0);
      if (!s->closing) read(s);
    });
  }

  void identify(const sessionPtr& s, const json& d) {
    if (!options.password.empty()) {
      // A missing or non-matching authentication string fails, including an absent field read as
      // empty.
      std::string expected = ObsAuthString(options.password, s->salt, s->challenge);
      if (d.value("authentication", std::string()) != expected) {
        log("auth-failed");
        s->closing = true;
        // The session is dropped only once the close handshake has ended, whether it succeeded or
        // failed.
        s->ws.async_close(websocket::close_reason(
                              static_cast<websocket::close_code>(obsCloseAuthenticationFailed),
                              "Authentication failed."),
                          [this, s](beast::error_code) { drop(s); });
        return;
      }
    }
    s->identified = true;
    ++clients;
    // A client naming no subscriptions gets every non-high-volume category.
    s->subscriptions = d.value("eventSubscriptions", kDefaultSubscriptions);
    send(s, message(obsOpIdentified, {{"negotiatedRpcVersion", 1}}));
    log("client-identified");
  }

  // A status nested far deeper than any reader needs (about 400 KB).
  void deepAnswer(const sessionPtr& s, const json& d) {
    // The null placeholder of requestStatus is replaced in the dumped text, so 200,000 levels mean
    // 400,000 bracket characters.
    constexpr size_t kLevels = 200'000;
    std::string text = json{
        {"op", obsOpRequestResponse},
        {"d",
         {{"requestType", d.value("requestType", std::string())},
          {"requestId", d.value("requestId", std::string())},
          {"requestStatus",
           nullptr}}}}.dump();
    const std::string deep = std::string(kLevels, '[') + std::string(kLevels, ']');
    text.replace(text.rfind("null"), 4, deep);
    send(s, std::move(text));
    log("deep-answer");
  }

  // Answers nobody asked for, every half second, while nothing is read:
  // request ids count up so that some meet a request in flight. The list is
  // made once, so that the emulator's own thread stays free for the rest.
  void flood(const sessionPtr& s, int64_t round) {
    // A dropped session ends its flood chain here.
    if (!sessions.contains(s)) return;
    if (round == 0) log("flood");
    // Built on the first round of the first flooded session and reused by every later round and
    // session.
    if (floodInputs.empty()) {
      json inputs = json::array();
      for (int n = 1; n <= 60'000; ++n) {
        inputs.push_back(
            {{"inputName", fmt::format("Input {}", n)}, {"inputKind", "ffmpeg_source"}});
      }
      floodInputs = inputs.dump();
    }
    // Request ids cycle through "1" to "8": round 0 sends "1", round 9 sends "2".
    send(s, fmt::format(R"({{"op":{},"d":{{"requestType":"GetInputList","requestId":"{}",)"
                        R"("requestStatus":{{"result":true,"code":{}}},)"
                        R"("responseData":{{"inputs":{}}}}}}})",
                        obsOpRequestResponse, round % 8 + 1, kStatusSuccess, floodInputs));
    // The handler holds the timer's shared_ptr so the timer lives until it fires; an aborted wait
    // ends the chain.
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(500));
    timer->async_wait([this, s, timer, round](beast::error_code ec) {
      if (!ec) flood(s, round + 1);
    });
  }

  json inputList() const {
    json inputs = json::array();
    for (uint16_t n = 1; n <= highestInput; ++n) {
      inputs.push_back({{"inputName", ObsCameraName(n)},
                        {"inputKind", "v4l2_input"},
                        {"unversionedInputKind", "v4l2_input"}});
    }
    return {{"inputs", inputs}};
  }

  json sceneList() const {
    json scenes = json::array();
    // Highest scene first: with highestInput 8, "Scene 8" has sceneIndex 0 and "Scene 1" has 7.
    // With highestInput 0 the loop does not run.
    for (uint16_t n = highestInput; n >= 1; --n) {
      scenes.push_back({{"sceneIndex", highestInput - n}, {"sceneName", ObsSceneName(n)}});
    }
    return {{"currentProgramSceneName", ObsSceneName(scene)},
            {"currentPreviewSceneName", nullptr},
            {"scenes", scenes}};
  }

  // The input or scene of `name`, 0 when there is none.
  uint16_t numberOf(std::string_view name) const {
    // Matches either a camera or a scene name; a number above highestInput is not found.
    for (uint16_t n = 1; n <= highestInput; ++n) {
      if (name == ObsCameraName(n) || name == ObsSceneName(n)) return n;
    }
    return 0;
  }

  void answer(const sessionPtr& s, const json& d) {
    std::string type = d.value("requestType", std::string());
    int code = kStatusSuccess;
    json response = json::object();
    if (type == "GetCurrentProgramScene") {
      response = {{"currentProgramSceneName", ObsSceneName(scene)},
                  {"sceneName", ObsSceneName(scene)}};
    } else if (type == "GetSceneList") {
      response = sceneList();
    } else if (type == "GetInputList") {
      response = inputList();
    } else if (type == "GetSourceActive") {
      std::string name = d.value("requestData", json::object()).value("sourceName", "");
      uint16_t n = numberOf(name);
      // A scene is active when it is the program scene, a camera when it is in `active`. An
      // unknown name gets status 600, and since responseData is added only on success, the false
      // flags computed here are not sent.
      bool on = name == ObsSceneName(n) ? n == scene : active.contains(n);
      if (n == 0) code = kStatusResourceNotFound;
      response = {{"videoActive", n != 0 && on}, {"videoShowing", n != 0 && on}};
    } else if (type == "GetVersion") {
      response = {{"obsVersion", "30.0.0"},
                  {"obsWebSocketVersion", "5.3.0"},
                  {"rpcVersion", 1},
                  {"availableRequests",
                   {"GetVersion", "GetCurrentProgramScene", "GetSceneList", "GetInputList",
                    "GetSourceActive"}}};
    } else {
      // Any other request type is answered with status 204 and result false.
      code = kStatusUnknownRequestType;
    }
    json status = {{"result", code == kStatusSuccess}, {"code", code}};
    json out = {{"requestType", type},
                {"requestId", d.value("requestId", std::string())},
                {"requestStatus", status}};
    if (code == kStatusSuccess) out["responseData"] = response;
    send(s, message(obsOpRequestResponse, out));
  }

  // The websocket stream allows one write in flight at a time, so a write is started only when the
  // outbox was empty; otherwise writeNext's completion picks the message up.
  void send(const sessionPtr& s, std::string text) {
    ++unsent;
    s->outbox.push_back(std::move(text));
    if (s->outbox.size() == 1) writeNext(s);
  }

  void writeNext(const sessionPtr& s) {
    s->ws.async_write(asio::buffer(s->outbox.front()), [this, s](beast::error_code ec, size_t) {
      if (ec) return drop(s);
      s->outbox.pop_front();
      --unsent;
      if (!s->outbox.empty()) writeNext(s);
    });
  }

  // Reached from failed reads, failed writes, closes and goOffline; the erase makes later calls
  // return at once. Closing the TCP socket makes pending handlers fail, and the counters lose this
  // session's share.
  void drop(const sessionPtr& s) {
    if (!sessions.erase(s)) return;
    if (s->identified) --clients;
    unsent -= static_cast<int64_t>(s->outbox.size());
    s->outbox.clear();
    beast::error_code ignored;
    s->ws.next_layer().close(ignored);
    log("client-gone");
  }

  void broadcast(const std::string& text, int64_t bit) {
    for (const auto& s : sessions) {
      if (s->identified && (s->subscriptions & bit) != 0) send(s, text);
    }
  }

  // The events of one change, in the order the options ask for.
  void show(const MixerState& state) {
    // Diffs the live cameras against `active`. Example: active {1}, a mix to 3 begins: live {1,3}
    // gives one "Camera 3" on event plus a scene change to Scene 3; at the mix's end live {3}
    // gives "Camera 1" off and no scene event.
    uint16_t newScene = programScene(state);
    std::set<uint16_t> live;
    for (uint16_t n : state.Live()) live.insert(n);
    highestInput = std::max({highestInput, newScene, live.empty() ? uint16_t(0) : *live.rbegin()});
    std::vector<std::string> inputs;
    for (uint16_t n : live) {
      if (!active.contains(n)) inputs.push_back(activeEvent(n, true));
    }
    for (uint16_t n : active) {
      if (!live.contains(n)) inputs.push_back(activeEvent(n, false));
    }
    active = std::move(live);
    std::optional<std::string> sceneEvent;
    if (newScene != scene) {
      scene = newScene;
      sceneEvent = eventMessage("CurrentProgramSceneChanged", obsSubscribeScenes,
                                {{"sceneName", ObsSceneName(scene)}});
    }
    // `first` reads sceneFirst before the toggle, and the toggle happens only when a scene event
    // is sent, so changes that move only inputs do not shift the alternation.
    bool first = options.order == ObsEventOrder::kSceneFirst ||
                 (options.order == ObsEventOrder::kAlternate && sceneFirst);
    if (sceneEvent && options.order == ObsEventOrder::kAlternate) sceneFirst = !sceneFirst;
    if (sceneEvent && first) broadcast(*sceneEvent, obsSubscribeScenes);
    for (const auto& e : inputs) broadcast(e, obsSubscribeInputActiveStateChanged);
    if (sceneEvent && !first) broadcast(*sceneEvent, obsSubscribeScenes);
  }

  std::string activeEvent(uint16_t n, bool on) {
    return eventMessage("InputActiveStateChanged", obsSubscribeInputActiveStateChanged,
                        {{"inputName", ObsCameraName(n)}, {"videoActive", on}});
  }

  void goOffline() {
    beast::error_code ignored;
    acceptor.close(ignored);
    // Iterates a copy because drop erases from `sessions`.
    for (const auto& s : std::set(sessions)) drop(s);
  }
};

ObsServer::ObsServer(ObsServerOptions options, Events& events)
    : impl_(std::make_unique<impl>()), events_(events) {
  impl_->options = std::move(options);
}

ObsServer::~ObsServer() {
  // stop makes run return despite the work guard; the join finishes before impl is destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<void> ObsServer::Open(const MixerState& initial, Instant now) {
  // libsodium must be initialized before randombytes_buf is used for salts and challenges.
  if (sodium_init() < 0) return Fail("libsodium cannot start");
  beast::error_code ec;
  auto address = asio::ip::make_address(impl_->options.bind, ec);
  if (ec) return Fail("obs: bad --bind address {}", impl_->options.bind);
  impl_->endpoint = tcp::endpoint(address, impl_->options.port);
  // Scenes and cameras 1 to options.inputs exist before any change is shown.
  impl_->highestInput = impl_->options.inputs;
  impl_->scene = programScene(initial);
  for (uint16_t n : initial.Live()) impl_->active.insert(n);
  if (auto listening = impl_->listen(); !listening) return listening;
  // The network thread starts only after the initial picture is set and an accept is pending; from
  // then on that state belongs to the thread.
  impl_->thread = std::thread([this] { impl_->io.run(); });
  events_.Print(now, fmt::format("obs listening port={} password={}", Port(),
                                 impl_->options.password.empty() ? "none" : "set"));
  return {};
}

uint16_t ObsServer::Port() const { return impl_->endpoint.port(); }

void ObsServer::Serve(Runner& runner, const std::function<bool()>& stop) {
  while (!stop() && !runner.QuitRequested()) {
    Instant now = std::chrono::steady_clock::now();
    // Advance calls Show and Restart on this thread; lines logged by the network thread are
    // printed with this loop's time.
    runner.Advance(now, *this);
    for (const auto& line : TakeLines()) events_.Print(now, line);
    std::this_thread::sleep_for(Millis(5));
  }
}

void ObsServer::Show(const Change& change, const MixerState& state, Instant now) {
  (void)now;
  // Mix steps and preview changes send nothing here. unsent is raised before posting, and the
  // posted show's sends raise it again before it is lowered, so Synced cannot see zero while a
  // change's events are still queued.
  if (change.kind == ChangeKind::kMixStep || change.kind == ChangeKind::kPreview) return;
  ++impl_->unsent;
  asio::post(impl_->io, [this, state] {
    impl_->show(state);
    --impl_->unsent;
  });
}

void ObsServer::Restart(Instant now, Instant backAt) {
  (void)now;
  // Going offline is posted to the network thread; the timer relistens at the absolute time
  // backAt, and a failed listen becomes a logged line.
  asio::post(impl_->io, [this] { impl_->goOffline(); });
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, backAt);
  timer->async_wait([this, timer](beast::error_code ec) {
    if (ec) return;
    if (auto listening = impl_->listen(); !listening) impl_->log(listening.error().message);
  });
}

// Needs at least one identified client and no change or message left unwritten to any session.
bool ObsServer::Synced() const { return impl_->clients > 0 && impl_->unsent == 0; }

std::vector<std::string> ObsServer::TakeLines() {
  std::lock_guard lock(impl_->linesMu);
  // Swaps the lines out under the lock, so each line is returned once.
  return std::exchange(impl_->lines, {});
}

}  // namespace cutledger::sim
