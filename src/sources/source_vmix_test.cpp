#include "sources/source_vmix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_clock_test.h"
#include "network_loop.h"

namespace cutledger {
namespace {

bool WaitFor(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// A listening socket on loopback standing in for vMix.
class FakeVmix {
 public:
  FakeVmix() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listen_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeVmix() {
    Drop();
    close(listen_);
  }
  int Port() const { return port_; }

  // Takes the next connection, greets it and waits for both subscriptions.
  bool Accept() {
    pollfd p{.fd = listen_, .events = POLLIN};
    if (poll(&p, 1, 15000) <= 0) return false;
    conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    Send("VERSION OK 27.0.0.49\r\n");
    bool subscribed = ReadUntil("SUBSCRIBE ACTS\r\n") &&
                      received_.find("SUBSCRIBE TALLY\r\n") != std::string::npos;
    received_.clear();
    return subscribed;
  }
  void Send(const std::string& text) {
    ASSERT_EQ(send(conn_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Reads until `text` has arrived on this connection.
  bool ReadUntil(const std::string& text) {
    while (received_.find(text) == std::string::npos) {
      pollfd p{.fd = conn_, .events = POLLIN};
      if (poll(&p, 1, 15000) <= 0) return false;
      char buf[256];
      ssize_t n = recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Whether the source closed this connection (within fifteen seconds).
  bool ClosedBySource() {
    char buf[256];
    for (;;) {
      pollfd p{.fd = conn_, .events = POLLIN};
      if (poll(&p, 1, 15000) <= 0) return false;
      if (recv(conn_, buf, sizeof buf, 0) <= 0) return true;
    }
  }
  void Drop() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
    received_.clear();
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::string received_;
};

constexpr VmixTiming kQuick{.retryInterval = std::chrono::milliseconds(50),
                            .timeout = std::chrono::milliseconds(1500),
                            .probeAfter = std::chrono::milliseconds(300)};

TEST(VmixSourceTest, SubscribesReadsTalliesAndKeepsThePictureOverAReconnect) {
  FakeVmix vmix;
  VmixSource source("127.0.0.1", vmix.Port(), kQuick);
  EXPECT_FALSE(source.GetPicture().connected);
  ASSERT_TRUE(source.Connect().has_value());
  ASSERT_TRUE(vmix.Accept());
  EXPECT_FALSE(source.GetPicture().connected) << "no tally yet";
  vmix.Send("SUBSCRIBE OK TALLY\r\nTALLY OK 0120\r\nSUBSCRIBE OK ACTS\r\nACTS OK Input 2 1\r\n");
  EXPECT_TRUE(
      WaitFor([&] { return source.GetPicture().connected && source.GetPicture().program == 2; }));
  EXPECT_EQ(source.GetPicture().live, std::vector<int64_t>{2});

  // The link drops: not connected, the last picture kept, back by itself.
  vmix.Drop();
  EXPECT_TRUE(WaitFor([&] { return !source.GetPicture().connected; }));
  EXPECT_EQ(source.GetPicture().program, 2);
  ASSERT_TRUE(vmix.Accept());
  vmix.Send("TALLY OK 001\r\n");
  EXPECT_TRUE(
      WaitFor([&] { return source.GetPicture().connected && source.GetPicture().program == 3; }));

  // vMix silent for a while: asked for the tally, and an answer keeps the link.
  ASSERT_TRUE(vmix.ReadUntil("TALLY\r\n"));
  vmix.Send("TALLY OK 001\r\n");
  EXPECT_TRUE(source.GetPicture().connected);

  source.Close();
  EXPECT_FALSE(source.GetPicture().connected);
  EXPECT_EQ(source.GetPicture().program, 3);
}

// The link's retries and silences follow the source's clock: with one moved
// by hand, timings of minutes and hours pass at once.
TEST(VmixSourceTest, AStalledServerIsDroppedAndDialledAgain) {
  using namespace std::chrono_literals;
  constexpr VmixTiming kSlow{.retryInterval = 1min, .timeout = 1h, .probeAfter = 30min};
  NetworkLoop loop;
  auto clock = std::make_shared<testing::FakeClock>();
  FakeVmix vmix;
  VmixSource source("127.0.0.1", vmix.Port(), kSlow, loop, clock);
  ASSERT_TRUE(source.Connect().has_value());
  ASSERT_TRUE(vmix.Accept());
  vmix.Send("TALLY OK 1\r\n");
  EXPECT_TRUE(WaitFor([&] { return source.GetPicture().connected; }));
  // Silent past probeAfter: the tally is asked for.
  clock->Advance(kSlow.probeAfter + 1s);
  ASSERT_TRUE(vmix.ReadUntil("TALLY\r\n"));
  EXPECT_TRUE(source.GetPicture().connected);
  // The clock moves again only once the loop has taken in the last move, so
  // that no deadline is set from a reading the test has already moved on.
  loop.RunAndWait([] {});
  // No answer until the timeout: the connection is given up and, after the
  // retry interval, dialled anew.
  clock->Advance(kSlow.timeout);
  EXPECT_TRUE(WaitFor([&] { return !source.GetPicture().connected; }));
  loop.RunAndWait([] {});
  vmix.Drop();
  clock->Advance(kSlow.retryInterval);
  ASSERT_TRUE(vmix.Accept());
  vmix.Send("TALLY OK 01\r\n");
  EXPECT_TRUE(
      WaitFor([&] { return source.GetPicture().connected && source.GetPicture().program == 2; }));
}

// The tracker's change notice runs on the network loop; a Close from there
// (a reload switching away from this source) must end the link at once
// instead of waiting for the loop it runs on.
TEST(VmixSourceTest, CloseFromItsOwnChangeNoticeEndsTheLink) {
  NetworkLoop loop;
  FakeVmix vmix;
  VmixSource source("127.0.0.1", vmix.Port(), kQuick, loop);
  std::atomic<bool> closed{false};
  source.SetOnChange([&](const TallyPicture&) {
    source.Close();
    closed = true;
  });
  ASSERT_TRUE(source.Connect().has_value());
  ASSERT_TRUE(vmix.Accept());
  vmix.Send("TALLY OK 01\r\n");
  EXPECT_TRUE(WaitFor([&] { return closed.load(); }));
  EXPECT_TRUE(vmix.ClosedBySource());
  EXPECT_FALSE(source.GetPicture().connected);
  EXPECT_EQ(source.GetPicture().program, 2);
}

// A reload builds the new source before the old one goes: both share the
// loop, and the old one, closed and destroyed while its vMix still talks,
// leaves the other's link as it was.
TEST(VmixSourceTest, SourcesOnOneLoopCloseWithoutDisturbingEachOther) {
  NetworkLoop loop;
  FakeVmix kept, replaced;
  VmixSource source("127.0.0.1", kept.Port(), kQuick, loop);
  ASSERT_TRUE(source.Connect().has_value());
  ASSERT_TRUE(kept.Accept());
  kept.Send("TALLY OK 01\r\n");
  ASSERT_TRUE(WaitFor([&] { return source.GetPicture().program == 2; }));

  std::string burst;
  for (int i = 0; i < 200; ++i) burst += i % 2 ? "TALLY OK 1\r\n" : "TALLY OK 01\r\n";
  for (int round = 0; round < 10; ++round) {
    auto old = std::make_unique<VmixSource>("127.0.0.1", replaced.Port(), kQuick, loop);
    ASSERT_TRUE(old->Connect().has_value());
    ASSERT_TRUE(replaced.Accept());
    replaced.Send(burst);
    old->Close();
    old.reset();
    replaced.Drop();
  }
  kept.Send("TALLY OK 001\r\n");
  EXPECT_TRUE(
      WaitFor([&] { return source.GetPicture().connected && source.GetPicture().program == 3; }));
}

TEST(VmixSourceTest, PortsOutsideTheRangeAreRefused) {
  VmixSource source("127.0.0.1", 70000);
  auto r = source.Connect();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "vmix connect: invalid port 70000");
  EXPECT_FALSE(source.GetPicture().connected);
}

}  // namespace
}  // namespace cutledger
