#pragma once
// Small UDP helpers for the emulator: endpoints, binding, sending.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace cutledger::sim {

/// A UDP endpoint (IPv4 or IPv6).
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t length = 0;

  /// "127.0.0.1:9910" or "[::1]:9910".
  std::string ToString() const;
  bool operator<(const Endpoint& other) const { return ToString() < other.ToString(); }
};

/// Resolves "HOST:PORT" ("[v6]:PORT" for IPv6 literals) to a UDP endpoint.
Result<Endpoint> ResolveEndpoint(std::string_view hostPort);

/// Resolves `host` and `port` to a UDP endpoint.
Result<Endpoint> ResolveEndpoint(const std::string& host, uint16_t port);

/// An open UDP socket, closed on destruction.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  /// A non-blocking socket bound to `local`.
  static Result<UdpSocket> Bind(const Endpoint& local);
  /// A non-blocking socket for sending to endpoints of `peer`'s family.
  static Result<UdpSocket> For(const Endpoint& peer);

  /// The local endpoint the socket is bound to.
  Result<Endpoint> Local() const;
  /// Sends one datagram; errors are returned, not reported.
  Result<void> SendTo(const Endpoint& to, std::span<const uint8_t> bytes) const;
  /// Waits up to `timeoutMs` for a datagram to arrive; true when one is ready.
  bool Wait(int timeoutMs) const;
  /// Receives one datagram into `buffer` (cut to its size); its size, or
  /// nullopt when nothing is pending.
  std::optional<size_t> Receive(std::span<uint8_t> buffer, Endpoint& from) const;

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace cutledger::sim
