#pragma once
// A scripted switcher for session tests and benchmarks: a UDP socket on 127.0.0.1 that the
// test drives datagram by datagram.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "atem/protocol.h"

namespace cutledger::atem::testing {

/// Generous bound for anything a test waits for over loopback.
inline constexpr std::chrono::milliseconds kWait{5000};

class FakeSwitcher {
 public:
  FakeSwitcher() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
    socklen_t size = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~FakeSwitcher() { ::close(fd_); }
  FakeSwitcher(const FakeSwitcher&) = delete;
  FakeSwitcher& operator=(const FakeSwitcher&) = delete;

  int Port() const { return port_; }

  /// The next datagram from a client, or nothing within `timeout`.
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout = kWait) {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes buffer(4096);
    sockaddr_in from{};
    socklen_t size = sizeof(from);
    ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return std::nullopt;
    peer_ = from;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  /// Skips datagrams until one matches; nothing when none does in time. A
  /// timeout of 0 looks only at the datagrams already queued.
  std::optional<Bytes> ReceiveUntil(const std::function<bool(const Bytes&)>& match,
                                    std::chrono::milliseconds timeout = kWait) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::max(std::chrono::milliseconds(0),
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               until - std::chrono::steady_clock::now()));
      auto datagram = Receive(left);
      if (!datagram) return std::nullopt;
      if (match(*datagram)) return datagram;
    }
  }

  /// Waits for the client's hello.
  bool ExpectHello(std::chrono::milliseconds timeout = kWait) {
    auto hello = ReceiveUntil([](const Bytes& d) { return IsHello(d); }, timeout);
    return hello.has_value();
  }

  /// The next acknowledgement's packet number; nothing when none comes in
  /// time or the next datagram other than a hello is no acknowledgement.
  std::optional<uint16_t> NextAck(std::chrono::milliseconds timeout = kWait) {
    auto ack = ReceiveUntil([](const Bytes& d) { return !IsHello(d); }, timeout);
    if (!ack) return std::nullopt;
    packetHeader h = parseHeader(*ack);
    if (ack->size() != headerLength || h.flags != FlagAckReply) return std::nullopt;
    lastAckSession = h.session;
    return h.ackID;
  }

  /// Sends raw bytes to the client that spoke last.
  void Send(const Bytes& datagram) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer_),
             sizeof(peer_));
  }

  /// Sends a packet with the given header fields and payload.
  void SendPacket(packetHeader header, const Bytes& payload = {}) {
    Send(buildPacket(header, payload));
  }

  /// Answers the hello (accepting, new session number 0x0001) as switchers do.
  void Accept() {
    SendPacket({.flags = FlagNewSessionID, .session = 0x53AB}, {2, 0, 0, 1, 0, 0, 0, 0});
  }

  /// A numbered packet of the established session.
  void SendNumbered(uint16_t packetID, const Bytes& payload = {}, uint16_t session = 0x8001) {
    SendPacket({.flags = FlagAckRequest, .session = session, .packetID = packetID}, payload);
  }

  static bool IsHello(const Bytes& d) {
    return d.size() == connectHello.size() && std::equal(d.begin(), d.end(), connectHello.begin());
  }

  uint16_t lastAckSession = 0;

 private:
  int fd_ = -1;
  int port_ = 0;
  sockaddr_in peer_{};
};

/// Collects log lines from the client's threads.
class LogCapture {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& line) {
    auto all = Lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  /// How many lines start with `prefix`.
  int CountStartingWith(std::string_view prefix) {
    auto all = Lines();
    return static_cast<int>(std::count_if(
        all.begin(), all.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
  }
  /// Waits until `line` has been logged.
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = kWait) {
    return Eventually([&] { return Has(line); }, timeout);
  }

  template <class Pred>
  static bool Eventually(Pred pred, std::chrono::milliseconds timeout = kWait) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace cutledger::atem::testing
