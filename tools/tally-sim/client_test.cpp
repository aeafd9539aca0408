// The program's own switcher client and tracker against the emulator over
// loopback: what the tracker counts must be what the emulator did.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "atem_server.h"
#include "sources/source_atem.h"
#include "test_util.h"
#include "tracker.h"

namespace cutledger::sim {
namespace {

using Clock = std::chrono::steady_clock;

struct Show {
  Events events{nullptr, Clock::now()};
  std::unique_ptr<AtemServer> server;
  std::unique_ptr<Runner> runner;
  std::atomic<bool> stop{false};
  std::atomic<bool> over{false};
  std::atomic<bool> synced{false};
  std::jthread thread;

  Show(std::string_view script, AtemOptions options, const std::string& model) {
    auto image = SwitcherImage::FromDump(LoadModel(testing::DumpFixtures(), model).value());
    MixerState initial = image->Picture();
    server = std::make_unique<AtemServer>(options, std::move(*image), events);
    EXPECT_TRUE(server->Open(Clock::now()).has_value());
    runner =
        std::make_unique<Runner>(ScriptSteps(ParseScript(script, "t").value()), initial, events);
  }
  void Start() {
    thread = std::jthread([this] {
      server->Serve(*runner, [this] {
        if (server->Synced()) synced = true;
        return stop.load();
      });
      over = true;
    });
  }
  ~Show() { stop = true; }
};

Config Cameras() {
  Config config;
  config.Cameras = std::vector<CameraConfig>{};
  for (int64_t id = 1; id <= 8; ++id) config.Cameras->push_back({id, "Cam " + std::to_string(id)});
  return config;
}

// How a show is played: the emulator's settings. The tracker takes every
// picture the source tells from the start; the source tells none before the
// client has a whole dump.
struct PlaySettings {
  AtemOptions atem = {.port = 0, .seed = 11};
  std::string model = "mini-extreme-v8.6";
};

void Play(std::string_view script, LinkOptions link, atem::socketTiming timing = {},
          PlaySettings stage = {}) {
  stage.atem.link = link;
  Show show(script, stage.atem, stage.model);
  atem::AtemOptions options;
  options.port = ntohs(reinterpret_cast<const sockaddr_in*>(&show.server->Local().addr)->sin_port);
  options.timing = timing;
  options.onLog = [](std::string_view) {};
  auto source = std::make_shared<AtemSource>("127.0.0.1", 1, options);
  Tracker tracker(source, Cameras());
  ASSERT_TRUE(source->Connect().has_value());
  show.Start();
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!show.over && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(show.over.load()) << "the show did not end";
  source->Close();

  Stats stats = tracker.GetStats();
  const CutCounter& cuts = show.runner->Cuts();
  std::string counted = fmt::format("total={}", stats.TotalCuts);
  for (const CameraStat& camera : stats.Cameras) {
    if (camera.CutCount > 0) counted += fmt::format(" {}={}", camera.ID, camera.CutCount);
  }
  std::string log;
  for (const std::string& line : show.events.Lines()) {
    if (line.find("link-") == std::string::npos) log += line + "\n";
  }
  EXPECT_EQ(counted, cuts.Describe()) << log;
  for (const std::string& line : show.events.Lines()) {
    EXPECT_EQ(line.find("sync-timeout"), std::string::npos) << line;
  }
}

// Each change waits until the client has it and leaves the tracker a few
// polls to see it, as a vision mixer operator would. A mix cannot wait for
// the client halfway, so it runs for seconds: over a lossy link its start
// may reach the client several resends late, and the tracker must still see
// the picture during the transition.
constexpr std::string_view kShowScript =
    "sync 20s\nwait 300ms\n"
    "cut 2\nsync 20s\nwait 200ms\n"
    "cut 3\nsync 20s\nwait 200ms\n"
    "mix 4 2s\nsync 20s\nwait 200ms\n"
    "ssbox 0 1 on\nssbox 1 2 on\nsync 20s\nwait 200ms\n"
    "cut 6000\nsync 20s\nwait 200ms\n"
    "ssbox 2 5 on\nsync 20s\nwait 200ms\n"
    "mix 1 2s\nsync 20s\nwait 200ms\n"
    "quit\n";

TEST(SimClient, TrackerCountsWhatTheEmulatorDid) { Play(kShowScript, {}); }

TEST(SimClient, TrackerCountsThroughALossyLink) {
  Play(kShowScript, {.lossPercent = 20, .dupPercent = 5, .reorderPercent = 5});
}

TEST(SimClient, ClientComesBackAfterASwitcherRestart) {
  atem::socketTiming quick;
  quick.connectionTimeout = std::chrono::milliseconds(800);
  quick.connectionRetryInterval = std::chrono::milliseconds(200);
  Play(
      "sync 20s\nwait 300ms\ncut 2\nsync 20s\nwait 200ms\nrestart 1500ms\ncut 5\nsync 20s\nwait "
      "200ms\n"
      "mix 3 2s\nsync 20s\nwait 200ms\nquit\n",
      {.lossPercent = 10});
}

// The tracker polls while the dump of a 2-ME switcher trickles in over a lossy
// link: no ME counts as on input 0 before its program block has arrived.
TEST(SimClient, LossyFirstConnectionCountsNoExtraCut) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Play(
        "sync 20s\nwait 300ms\ncut 2\nsync 20s\nwait 200ms\ncut 3\nsync 20s\nwait 200ms\n"
        "mix 1 2s\nsync 20s\nwait 200ms\nquit\n",
        {.lossPercent = 20}, {}, {.atem = {.port = 0, .seed = seed}, .model = "2me-v8.1"});
  }
}

// The switcher sends its answer again once the session runs, and numbers its
// packets across the wrap: every cut still arrives and counts once.
TEST(SimClient, RepeatedAnswerAndWrappingNumbers) {
  Play(kShowScript, {.lossPercent = 10, .dupPercent = 10}, {},
       {.atem = {.port = 0, .seed = 11, .startID = 32700, .dupAnswerAfter = Millis(300)}});
}

}  // namespace
}  // namespace cutledger::sim
