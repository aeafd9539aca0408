#include "udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace cutledger::sim {

std::string Endpoint::ToString() const {
  char host[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "?";
}

Result<Endpoint> ResolveEndpoint(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return Fail("resolve {}: {}", host, gai_strerror(rc));
  Endpoint endpoint;
  std::memcpy(&endpoint.addr, found->ai_addr, found->ai_addrlen);
  endpoint.length = found->ai_addrlen;
  freeaddrinfo(found);
  return endpoint;
}

Result<Endpoint> ResolveEndpoint(std::string_view hostPort) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return Fail("address {} lacks :PORT", hostPort);
  std::string host(hostPort.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string_view portText = hostPort.substr(colon + 1);
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9' || port > 65535) return Fail("bad port in {}", hostPort);
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (portText.empty() || port == 0 || port > 65535) return Fail("bad port in {}", hostPort);
  if (host.empty()) return Fail("address {} lacks a host", hostPort);
  return ResolveEndpoint(host, static_cast<uint16_t>(port));
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) close(fd_);
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<UdpSocket> UdpSocket::For(const Endpoint& peer) {
  int fd = socket(peer.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(SystemError("socket", errno));
  return UdpSocket(fd);
}

Result<UdpSocket> UdpSocket::Bind(const Endpoint& local) {
  auto sock = For(local);
  if (!sock) return sock;
  if (bind(sock->fd_, reinterpret_cast<const sockaddr*>(&local.addr), local.length) != 0) {
    return std::unexpected(SystemError(fmt::format("bind {}", local.ToString()), errno));
  }
  return sock;
}

Result<Endpoint> UdpSocket::Local() const {
  Endpoint endpoint;
  endpoint.length = sizeof endpoint.addr;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&endpoint.addr), &endpoint.length) != 0) {
    return std::unexpected(SystemError("getsockname", errno));
  }
  return endpoint;
}

Result<void> UdpSocket::SendTo(const Endpoint& to, std::span<const uint8_t> bytes) const {
  ssize_t sent = sendto(fd_, bytes.data(), bytes.size(), 0,
                        reinterpret_cast<const sockaddr*>(&to.addr), to.length);
  if (sent < 0)
    return std::unexpected(SystemError(fmt::format("send to {}", to.ToString()), errno));
  return {};
}

bool UdpSocket::Wait(int timeoutMs) const {
  pollfd entry{fd_, POLLIN, 0};
  return poll(&entry, 1, timeoutMs) > 0 && (entry.revents & POLLIN) != 0;
}

std::optional<size_t> UdpSocket::Receive(std::span<uint8_t> buffer, Endpoint& from) const {
  from.length = sizeof from.addr;
  ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr*>(&from.addr), &from.length);
  if (got < 0) return std::nullopt;
  return static_cast<size_t>(got);
}

}  // namespace cutledger::sim
