// The program's OBS source and tracker against the OBS emulator over
// loopback: one scene change is one cut and one picture, in whatever order
// its events come, and the link survives OBS going away.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_clock_test.h"
#include "network_loop.h"
#include "obs_server.h"
#include "sources/obs_protocol.h"
#include "sources/source_obs.h"
#include "test_util.h"
#include "tracker.h"

namespace cutledger::sim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Cameras 1 to 4 are configured; the emulator's scenes 5 and up show inputs
// that are no camera.
constexpr uint16_t kCameras = 4;

struct Show {
  Events events{nullptr, Clock::now()};
  std::unique_ptr<ObsServer> server;
  std::unique_ptr<Runner> runner;
  std::atomic<bool> stop{false};
  std::atomic<bool> over{false};
  std::jthread thread;

  Show(std::string_view script, ObsServerOptions options) {
    options.port = 0;
    MixerState initial{.program = 1, .preview = 2};
    server = std::make_unique<ObsServer>(options, events);
    EXPECT_TRUE(server->Open(initial, Clock::now()).has_value());
    runner = std::make_unique<Runner>(ScriptSteps(ParseScript(script, "t").value()), initial,
                                      events, CountRules{ProgramRule::kScene, kCameras});
  }
  void Start() {
    thread = std::jthread([this] {
      server->Serve(*runner, [this] { return stop.load(); });
      over = true;
    });
  }
  ~Show() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  std::string Log() const { return fmt::format("{}", fmt::join(events.Lines(), "\n")); }
};

Config cameras() {
  Config config;
  config.Cameras = std::vector<CameraConfig>{};
  for (int64_t id = 1; id <= kCameras; ++id) config.Cameras->push_back({id, ObsCameraName(id)});
  return config;
}

ObsOptions quick(uint16_t port, std::string password = "") {
  return {.host = "127.0.0.1",
          .port = port,
          .password = std::move(password),
          .retryInterval = 50ms,
          .retryLongest = 400ms};
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds bound = 60s) {
  auto deadline = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What the tracker counted, in the emulator's words ("total=3 2=1 3=1").
std::string counted(const Tracker& tracker) {
  Stats stats = tracker.GetStats();
  std::string text = fmt::format("total={}", stats.TotalCuts);
  for (const CameraStat& camera : stats.Cameras) {
    if (camera.CutCount > 0) text += fmt::format(" {}={}", camera.ID, camera.CutCount);
  }
  return text;
}

struct SettleCase {
  const char* name;
  ObsEventOrder order;
};

class ObsClient : public ::testing::TestWithParam<SettleCase> {};

// Every change leaves time for its events to settle, as an operator would.
// Scene 6 shows no configured camera: it counts in the totals only.
TEST_P(ObsClient, EachSceneChangeIsOneCutAndOnePicture) {
  testing::TempDir dir;
  Show show(
      "sync 10s\nwait 300ms\n"
      "cut 2\nsync 10s\nwait 400ms\n"
      "mix 3 600ms\nsync 10s\nwait 400ms\n"
      "cut 6\nsync 10s\nwait 400ms\n"
      "mix 1 600ms\nsync 10s\nwait 400ms\n"
      "cut 4\nsync 10s\nwait 400ms\nquit\n",
      {.order = GetParam().order});
  auto source = std::make_shared<ObsSource>(quick(show.server->Port()), *cameras().Cameras);
  auto cuts = std::make_shared<CutLog>(dir.path());
  Tracker tracker(source, cameras(), DefaultClock(), cuts);
  ASSERT_TRUE(source->Connect().has_value());
  ASSERT_TRUE(waitFor([&] { return tracker.IsConnected(); })) << show.Log();
  show.Start();
  ASSERT_TRUE(waitFor([&] { return show.over.load(); })) << show.Log();
  source->Close();

  EXPECT_EQ(counted(tracker), show.runner->Cuts().Describe()) << show.Log();
  // The first picture, one per cut, two per mix (its start and its end),
  // but one for the mix away from scene 6: its end changes no camera.
  EXPECT_EQ(tracker.GetCuts().events.size(), 1u + 1 + 2 + 1 + 1 + 1) << show.Log();
}

INSTANTIATE_TEST_SUITE_P(Orders, ObsClient,
                         ::testing::Values(SettleCase{"SceneFirst", ObsEventOrder::kSceneFirst},
                                           SettleCase{"InputsFirst", ObsEventOrder::kInputsFirst}),
                         [](const auto& info) { return info.param.name; });

TEST(ObsLink, ComesBackAfterOBSWentAwayWithoutAnExtraCut) {
  Show show(
      "sync 10s\nwait 300ms\ncut 2\nsync 10s\nwait 400ms\n"
      "restart 1s\nwait 1500ms\ncut 3\nsync 10s\nwait 400ms\n"
      "restart 1s\ncut 4\nwait 1500ms\nsync 10s\nwait 400ms\nquit\n",
      {});
  auto source = std::make_shared<ObsSource>(quick(show.server->Port()), *cameras().Cameras);
  Tracker tracker(source, cameras());
  ASSERT_TRUE(source->Connect().has_value());
  ASSERT_TRUE(waitFor([&] { return tracker.IsConnected(); }));
  show.Start();
  std::atomic<bool> sawOutage{false};
  ASSERT_TRUE(waitFor([&] {
    if (!source->GetPicture().connected) sawOutage = true;
    return show.over.load();
  })) << show.Log();
  ASSERT_TRUE(waitFor([&] { return tracker.IsConnected(); }));
  source->Close();
  EXPECT_TRUE(sawOutage);
  // The cut made while OBS was away is one cut once it is back.
  EXPECT_EQ(counted(tracker), show.runner->Cuts().Describe()) << show.Log();
}

// Cameras are OBS inputs found by name: a camera added, renamed or
// renumbered while the show runs is found under its new name and ID.
TEST(ObsLink, EditedCamerasAreFoundByTheirNewNames) {
  Show show("sync 10s\ncut 5\nsync 10s\nwait 60s\n", {});
  auto source = std::make_shared<ObsSource>(quick(show.server->Port()), *cameras().Cameras);
  Tracker tracker(source, cameras());
  ASSERT_TRUE(source->Connect().has_value());
  show.Start();
  auto live = [&] {
    std::vector<int64_t> ids;
    for (const CameraStat& camera : tracker.GetStats().Cameras)
      if (camera.IsLive) ids.push_back(camera.ID);
    return fmt::format("{}", fmt::join(ids, ","));
  };
  // Scene 5 shows no configured camera.
  ASSERT_TRUE(waitFor([&] { return tracker.GetStats().TotalCuts == 1; })) << show.Log();
  ASSERT_TRUE(waitFor([&] { return live().empty(); })) << live();
  ASSERT_TRUE(tracker.AddCamera(9, ObsCameraName(5)));
  EXPECT_TRUE(waitFor([&] { return live() == "9"; })) << live();
  ASSERT_TRUE(tracker.UpdateCamera(9, 9, "Renamed"));
  EXPECT_TRUE(waitFor([&] { return live().empty(); })) << live();
  ASSERT_TRUE(tracker.UpdateCamera(4, 4, ObsCameraName(5)));
  EXPECT_TRUE(waitFor([&] { return live() == "4"; })) << live();
  tracker.SetCameras({{7, ObsCameraName(5)}});
  EXPECT_TRUE(waitFor([&] { return live() == "7"; })) << live();
  source->Close();
}

// A reload builds the new source before the old one goes, both on one loop,
// and may close the old one from its change notice, which runs on that loop:
// the Close ends the link there at once, and the new source goes on.
TEST(ObsLink, ACloseFromTheChangeNoticeLeavesTheOtherSourceOnTheLoop) {
  NetworkLoop loop;
  Show old("", {}), next("sync 10s\ncut 3\nsync 10s\nwait 60s\n", {});
  auto replaced = std::make_shared<ObsSource>(quick(old.server->Port()), *cameras().Cameras, loop);
  auto source = std::make_shared<ObsSource>(quick(next.server->Port()), *cameras().Cameras, loop);
  std::atomic<bool> closed{false};
  replaced->SetOnChange([&](const TallyPicture&) {
    replaced->Close();
    closed = true;
  });
  ASSERT_TRUE(replaced->Connect().has_value());
  ASSERT_TRUE(waitFor([&] { return closed.load(); }));
  EXPECT_FALSE(replaced->GetPicture().connected);

  Tracker tracker(source, cameras());
  ASSERT_TRUE(source->Connect().has_value());
  next.Start();
  EXPECT_TRUE(waitFor([&] {
    Stats stats = tracker.GetStats();
    return stats.TotalCuts == 1 && stats.Cameras[2].IsLive;
  })) << next.Log();
  source->Close();
}

// The retries follow the source's clock, not the real one: none before its
// time, then one after the interval, doubling up to the longest.
TEST(ObsLink, RetriesBackOffOnTheSourcesClock) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  socklen_t len = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);

  auto clock = std::make_shared<testing::FakeClock>();
  NetworkLoop loop;
  ObsOptions options = quick(ntohs(at.sin_port));
  options.retryInterval = 1s;
  options.retryLongest = 4s;
  auto source = std::make_shared<ObsSource>(options, *cameras().Cameras, loop, clock);
  // An attempt is taken and closed at once, so that its handshake fails;
  // the loop then gets to handle that before the clock moves.
  auto attempted = [&] {
    pollfd p{.fd = listener, .events = POLLIN};
    if (poll(&p, 1, 10000) != 1) return false;
    close(accept(listener, nullptr, nullptr));
    for (int i = 0; i < 20; ++i) loop.RunAndWait([] {});
    return true;
  };
  auto noAttempt = [&] {
    for (int i = 0; i < 20; ++i) loop.RunAndWait([] {});
    pollfd p{.fd = listener, .events = POLLIN};
    return poll(&p, 1, 0) == 0;
  };
  {
    // The handshake fails: no connection is called made.
    std::jthread connecting([&] { EXPECT_FALSE(source->Connect().has_value()); });
    ASSERT_TRUE(attempted());
  }
  for (auto wait : {1s, 2s, 4s, 4s}) {
    SCOPED_TRACE(fmt::format("a wait of {} s", wait.count()));
    clock->Advance(wait - 1ms);
    EXPECT_TRUE(noAttempt());
    clock->Advance(1ms);
    ASSERT_TRUE(attempted());
  }
  source->Close();
  clock->Advance(1h);
  EXPECT_TRUE(noAttempt());
  close(listener);
}

TEST(ObsLink, PasswordIsCheckedAndARefusalIsNotRetried) {
  Show show("", {.password = "s3cret"});
  auto good = std::make_shared<ObsSource>(quick(show.server->Port(), "s3cret"), *cameras().Cameras);
  Tracker tracker(good, cameras());
  ASSERT_TRUE(good->Connect().has_value());
  ASSERT_TRUE(waitFor([&] { return tracker.IsConnected(); }));

  auto wrong =
      std::make_shared<ObsSource>(quick(show.server->Port(), "secret"), *cameras().Cameras);
  auto refused = wrong->Connect();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kObsAuthFailed);
  EXPECT_FALSE(wrong->GetPicture().connected);
  // Ten retry intervals later OBS has still been asked once.
  std::this_thread::sleep_for(10 * quick(0).retryInterval);
  std::vector<std::string> lines = show.server->TakeLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "auth-failed"), 1)
      << fmt::format("{}", fmt::join(lines, "\n"));
}

struct FaultCase {
  const char* name;
  ObsFault fault;
  const char* error;  // how Connect's error begins
  const char* seen;   // the emulator's line for what it did
};

class ObsHostileServer : public ::testing::TestWithParam<FaultCase> {};

// A server that never says Hello, answers with a message nested too deep, or
// floods the link with answers nobody asked for while it reads nothing: the
// link is never called connected, is dropped within its timeout and is tried
// again, and the program stays up.
TEST_P(ObsHostileServer, IsDroppedAndTriedAgain) {
  const FaultCase& c = GetParam();
  Show show("", {.fault = c.fault});
  ObsOptions options = quick(show.server->Port());
  // Short, but long enough for a handshake under a sanitizer's slowness.
  options.linkTimeout = 1s;
  auto source = std::make_shared<ObsSource>(options, *cameras().Cameras);
  Tracker tracker(source, cameras());
  ASSERT_FALSE(source->Connect().has_value());
  std::vector<std::string> lines;
  auto count = [&](std::string_view line) { return std::ranges::count(lines, line); };
  EXPECT_TRUE(waitFor([&] {
    for (auto& line : show.server->TakeLines()) lines.push_back(std::move(line));
    return count(c.seen) >= 1 && count("client-gone") >= 2 && count("client-connected") >= 3;
  })) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_FALSE(tracker.IsConnected());
  auto connected = source->Connect();
  ASSERT_FALSE(connected.has_value());
  EXPECT_THAT(connected.error().message, ::testing::StartsWith(c.error));
  source->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ObsHostileServer,
    ::testing::Values(FaultCase{"NoHello", ObsFault::kNoHello,
                                "obs: no Hello from 127.0.0.1:", "client-connected"},
                      FaultCase{"DeepAnswer", ObsFault::kDeepAnswer,
                                "obs: message nested deeper than 64 levels from 127.0.0.1:",
                                "deep-answer"},
                      FaultCase{"Flood", ObsFault::kFlood,
                                "obs: no answer to the state requests from 127.0.0.1:", "flood"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace cutledger::sim
