#include "sources/source_tsl.h"

#include "sources/tsl_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "clock_timer.h"
#include "log.h"

namespace cutledger {
namespace {

// Framing bytes of a DLE/STX-wrapped 5.0 packet.
constexpr uint8_t kDle = 0xFE;
constexpr uint8_t kStx = 0x02;

// Standard 5.0: PBC (2), VER (1), FLAGS (1), SCREEN (2), then messages of
// INDEX (2), CONTROL (2), LENGTH (2) and LENGTH bytes of text.
constexpr size_t kTsl50StdHeaderSize = 6;
constexpr size_t kTsl50StdMessageHead = 6;
constexpr uint8_t tsl50StdFlagScreenControl = 0x02;
constexpr uint16_t tsl50StdControlData = 0x8000;
constexpr uint16_t tsl50Broadcast = 0xFFFF;

// The largest UDP payload, so that no datagram is ever cut short and misread.
constexpr size_t kReceiveBufferSize = 65536;

uint16_t le16(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}

// Any of the right-hand, text and left-hand tally fields red.
bool anyTallyRed(uint16_t control) {
  for (int shift = 0; shift <= 4; shift += 2) {
    if (((control >> shift) & 3) == tsl50TallyRed) return true;
  }
  return false;
}

bool isInclusive50(std::span<const uint8_t> d) {
  return d.size() >= tsl50HeaderSize && le16(d, 0) == d.size() && (d[2] & 0xC0) == 0;
}

bool isWrapped(std::span<const uint8_t> d) { return d.size() >= 2 && d[0] == kDle && d[1] == kStx; }

bool isStandard50(std::span<const uint8_t> d) {
  return d.size() >= kTsl50StdHeaderSize && le16(d, 0) == d.size() - 2 && d[2] == 0;
}

// 3.1 display messages back to back with every header byte an address plus
// 128 (0x80 to 0xFE). A 3.1 datagram may look like 5.0 by accident: a first
// display with brightness 0 and no tally lit makes its first two bytes read as
// a byte count (address 16 of 144 bytes: 0x90 0x00), and address 126 with its
// preview tally starts like DLE/STX (0xFE 0x02).
bool isWellFormed31(std::span<const uint8_t> d) {
  if (d.empty() || d.size() % tsl31DisplaySize != 0) return false;
  for (size_t at = 0; at < d.size(); at += tsl31DisplaySize) {
    if (d[at] < 0x80 || d[at] == 0xFF) return false;
  }
  return true;
}

void read31(std::span<const uint8_t> d, std::vector<TslTallyUpdate>& out) {
  for (size_t at = 0; d.size() - at >= tsl31DisplaySize; at += tsl31DisplaySize) {
    out.push_back({.key = d[at] & 0x7F, .on = (d[at + 1] & tsl31TallyPGM) != 0});
  }
}

void readInclusive50(std::span<const uint8_t> d, std::vector<TslTallyUpdate>& out) {
  for (size_t at = tsl50HeaderSize; d.size() - at >= tsl50DisplayMin;) {
    size_t length = le16(d, at);
    if (length < tsl50DisplayMin || length > d.size() - at) return;
    uint16_t flags = le16(d, at + 2);
    TslTallyUpdate u{.key = le16(d, at + 4)};
    if (flags & tsl50FlagControl) {
      if (length < tsl50DisplayMin + 2) return;
      u.on = anyTallyRed(le16(d, at + 6));
    }
    out.push_back(u);
    at += length;
  }
}

void readStandard50(std::span<const uint8_t> d, std::vector<TslTallyUpdate>& out) {
  if (d[3] & tsl50StdFlagScreenControl) return;  // no display messages
  for (size_t at = kTsl50StdHeaderSize; d.size() - at >= kTsl50StdMessageHead;) {
    uint16_t index = le16(d, at);
    uint16_t control = le16(d, at + 2);
    size_t end = at + kTsl50StdMessageHead + le16(d, at + 4);
    if (end > d.size()) return;
    if (!(control & tsl50StdControlData)) {
      out.push_back(
          {.key = index, .on = anyTallyRed(control), .everyTally = index == tsl50Broadcast});
    }
    at = end;
  }
}

// Undoes the doubling of 0xFE after the DLE/STX; empty when a lone 0xFE shows
// the packet is corrupt.
std::optional<std::vector<uint8_t>> unstuff(std::span<const uint8_t> d) {
  std::vector<uint8_t> out;
  out.reserve(d.size());
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i] == kDle) {
      if (i + 1 == d.size() || d[i + 1] != kDle) return std::nullopt;
      ++i;
    }
    out.push_back(d[i]);
  }
  return out;
}

}  // namespace

namespace {

TslDatagram parseAs50OrGuess(std::span<const uint8_t> d) {
  TslDatagram result;
  if (isInclusive50(d)) {
    result.format = tslFormat50Inclusive;
    readInclusive50(d, result.updates);
  } else if (isWrapped(d)) {
    auto packet = unstuff(d.subspan(2));
    if (packet && isStandard50(*packet)) {
      result.format = tslFormat50Wrapped;
      readStandard50(*packet, result.updates);
    } else {
      result.format = tslFormatBroken;
    }
  } else if (isStandard50(d)) {
    result.format = tslFormat50;
    readStandard50(d, result.updates);
  } else {
    result.format = tslFormat31;
    read31(d, result.updates);
  }
  return result;
}

}  // namespace

TslDatagram ParseTslDatagram(std::span<const uint8_t> d) {
  TslDatagram result = parseAs50OrGuess(d);
  // A 5.0 reading that finds nothing, or framing that does not unstuff, of a
  // datagram that is a sound 3.1 sequence was a 3.1 datagram all along.
  if (result.format != tslFormat31 && result.updates.empty() && isWellFormed31(d)) {
    result.format = tslFormat31;
    read31(d, result.updates);
  }
  return result;
}

TslDatagram ParseTslStreamMessage(std::span<const uint8_t> message, bool framed) {
  TslDatagram result;
  if (!framed) {
    read31(message, result.updates);
    return result;
  }
  auto packet = isWrapped(message) ? unstuff(message.subspan(2)) : std::nullopt;
  if (packet && isStandard50(*packet)) {
    result.format = tslFormat50Wrapped;
    readStandard50(*packet, result.updates);
  } else {
    result.format = tslFormatBroken;
  }
  return result;
}

void TslTallyTable::Apply(std::span<const TslTallyUpdate> updates) {
  auto first = std::find_if(updates.begin(), updates.end(),
                            [](const TslTallyUpdate& u) { return u.everyTally; });
  // Up to the first broadcast each change goes straight into the table.
  for (auto u = updates.begin(); u != first; ++u) update(u->key, u->on);
  if (first != updates.end()) applyFromBroadcast(std::span(first, updates.end()));
  settleProgram();
}

bool TslTallyTable::know(int key) {
  uint8_t& state = state_[static_cast<size_t>(key)];
  if (state != kUnknownTally) return false;
  state = kOffTally;
  ++knownCount_;
  lowest_ = std::min(lowest_, key);
  highest_ = std::max(highest_, key);
  return true;
}

void TslTallyTable::update(int key, bool on) {
  know(key);
  uint8_t& state = state_[static_cast<size_t>(key)];
  const bool wasOn = state == kOnTally;
  state = on ? kOnTally : kOffTally;
  onCount_ += int{on} - int{wasOn};
  if (on && (!wasOn || !hasPGM_)) {
    lastPGM_ = int64_t{key} + 1;
    hasPGM_ = true;
  }
}

// A walk over every known tally per broadcast would let one datagram of
// thousands of broadcasts hold the table for long. So after the first
// broadcast the table is left as it was, and a tally's state is that of the
// latest broadcast unless a change since set it (mark_). What the table must
// learn from each broadcast is whether it lights tallies and, when it does,
// the highest of them, which comes on last:
//   - the first broadcast lights the tallies off in the table (one walk);
//   - one after a broadcast on lights the tallies set off since (from mark_);
//   - one after a broadcast off lights every tally known by then except the
//     ones set on since. Only the newest such broadcast can decide the
//     program, so its walk waits for the end of the datagram, where the keys
//     learnt after it and the ones on before it are passed by.
// At the end one walk writes every known tally's state.
void TslTallyTable::applyFromBroadcast(std::span<const TslTallyUpdate> updates) {
  constexpr uint8_t kPassBy = 4;
  bool allOn = false;       // the word of the latest broadcast
  int onNow = onCount_;     // tallies on by now
  int newest = -1;          // the key that came on last, if known yet
  bool pending = false;     // it is the highest of the ones a broadcast lit...
  int pendingTop = -1;      // ...up to this key, but for the ones passed by:
  std::vector<int> passBy;  // ones on before that broadcast or unknown to it
  auto isOn = [&](int key) {
    const uint8_t mark = mark_[static_cast<size_t>(key)];
    if (mark != 0) return mark == kOnTally;
    return allOn && state_[static_cast<size_t>(key)] != kUnknownTally;
  };
  auto clearMarks = [&] {
    for (int key : marked_) mark_[static_cast<size_t>(key)] = 0;
    marked_.clear();
  };
  bool firstBroadcast = true;
  for (const TslTallyUpdate& u : updates) {
    if (!u.everyTally) {
      const bool was = isOn(u.key);
      if (know(u.key) && pending) passBy.push_back(u.key);
      uint8_t& mark = mark_[static_cast<size_t>(u.key)];
      if (mark == 0) marked_.push_back(u.key);
      mark = u.on ? kOnTally : kOffTally;
      onNow += int{u.on} - int{was};
      if (u.on && !was) {
        newest = u.key;
        pending = false;
      }
      continue;
    }
    if (u.on && onNow < knownCount_) {
      if (firstBroadcast) {
        newest = highest_;
        while (state_[static_cast<size_t>(newest)] != kOffTally) --newest;
        pending = false;
      } else if (allOn) {
        newest = -1;
        for (int key : marked_) {
          if (mark_[static_cast<size_t>(key)] == kOffTally) newest = std::max(newest, key);
        }
        pending = false;
      } else {
        pending = true;
        pendingTop = highest_;
        passBy.clear();
        for (int key : marked_) {
          if (mark_[static_cast<size_t>(key)] == kOnTally) passBy.push_back(key);
        }
      }
    }
    clearMarks();
    allOn = u.on;
    onNow = u.on ? knownCount_ : 0;
    firstBroadcast = false;
  }
  if (pending) {
    for (int key : passBy) mark_[static_cast<size_t>(key)] |= kPassBy;
    newest = pendingTop;
    while (state_[static_cast<size_t>(newest)] == kUnknownTally ||
           (mark_[static_cast<size_t>(newest)] & kPassBy)) {
      --newest;
    }
    for (int key : passBy) mark_[static_cast<size_t>(key)] &= ~kPassBy;
  }
  for (int key = lowest_; key <= highest_; ++key) {
    uint8_t& state = state_[static_cast<size_t>(key)];
    if (state == kUnknownTally) continue;
    const uint8_t mark = mark_[static_cast<size_t>(key)];
    state = mark != 0 ? mark : allOn ? kOnTally : kOffTally;
  }
  clearMarks();
  onCount_ = onNow;
  if (newest >= 0) {
    lastPGM_ = int64_t{newest} + 1;
    hasPGM_ = true;
  }
}

// Once the program tally goes off, another lit tally (the lowest) takes over.
void TslTallyTable::settleProgram() {
  if (!hasPGM_) return;
  if (state_[static_cast<size_t>(lastPGM_ - 1)] == kOnTally) return;
  hasPGM_ = false;
  if (onCount_ == 0) return;
  for (int key = lowest_; key <= highest_; ++key) {
    if (state_[static_cast<size_t>(key)] == kOnTally) {
      lastPGM_ = int64_t{key} + 1;
      hasPGM_ = true;
      return;
    }
  }
}

std::vector<int64_t> TslTallyTable::LiveSources() const {
  std::vector<int64_t> live;
  if (onCount_ == 0) return live;
  live.reserve(static_cast<size_t>(onCount_));
  for (int key = lowest_; key <= highest_; ++key) {
    if (state_[static_cast<size_t>(key)] == kOnTally) live.push_back(int64_t{key} + 1);
  }
  return live;
}

std::optional<int64_t> TslTallyTable::ProgramInput() const {
  if (!hasPGM_) return std::nullopt;
  return lastPGM_;
}

namespace {

std::set<NetAddress> parseSenders(const std::vector<std::string>& senders) {
  std::set<NetAddress> out;
  for (const std::string& sender : senders)
    if (auto address = ParseNetAddress(sender)) out.insert(*address);
  return out;
}

}  // namespace

TslSource::TslSource(int64_t port, TslAccess access, NetworkLoop& loop,
                     std::shared_ptr<Clock> clock)
    : loop_(loop),
      clock_(clock ? std::move(clock) : DefaultClock()),
      port_(port),
      bind_(std::move(access.bind)),
      restricted_(!access.senders.empty()),
      allowed_(parseSenders(access.senders)) {}

TslSource::~TslSource() { Close(); }

namespace {

int boundPort(int sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// A socket of `type` (SOCK_DGRAM, SOCK_STREAM) bound to `port` on `local`, or
// without one on every local address: dual-stack IPv6 where the system has
// IPv6, plain IPv4 otherwise. A stream socket also listens.
Result<int> listenOn(int type, uint16_t port, const std::optional<NetAddress>& local) {
  auto bound = [type](int sock) -> Result<int> {
    if (type == SOCK_STREAM) {
      int on = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    return sock;
  };
  auto finish = [type](int sock, const sockaddr* addr, socklen_t len) -> Result<int> {
    if (::bind(sock, addr, len) != 0) {
      int err = errno;
      close(sock);
      return std::unexpected(SystemError("bind", err));
    }
    if (type == SOCK_STREAM && listen(sock, SOMAXCONN) != 0) {
      int err = errno;
      close(sock);
      return std::unexpected(SystemError("listen", err));
    }
    return sock;
  };
  if (local) {
    socklen_t len = 0;
    sockaddr_storage addr = local->SocketAddress(port, len);
    int sock = socket(addr.ss_family, type | SOCK_CLOEXEC, 0);
    if (sock < 0) return std::unexpected(SystemError("socket", errno));
    (void)bound(sock);
    return finish(sock, reinterpret_cast<sockaddr*>(&addr), len);
  }
  int sock = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  if (sock >= 0) {
    (void)bound(sock);
    int off = 0;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    return finish(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (errno != EAFNOSUPPORT) return std::unexpected(SystemError("socket", errno));
  sock = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (sock < 0) return std::unexpected(SystemError("socket", errno));
  (void)bound(sock);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  return finish(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// The UDP socket and the TCP listener on one port. With port 0 the system
// picks the UDP port; the TCP listener then takes the same number, and another
// pick follows when that number is taken for TCP.
Result<std::pair<int, int>> listenUdpAndTcp(uint16_t port, const std::optional<NetAddress>& bind) {
  for (int attempt = 0;; ++attempt) {
    Result<int> udp = listenOn(SOCK_DGRAM, port, bind);
    if (!udp) return std::unexpected(udp.error());
    Result<int> tcp = listenOn(SOCK_STREAM, static_cast<uint16_t>(boundPort(*udp)), bind);
    if (tcp) return std::pair{*udp, *tcp};
    close(*udp);
    if (port != 0 || tcp.error().Code() != std::errc::address_in_use || attempt == 10)
      return std::unexpected(Wrap("tcp", tcp.error()));
  }
}

}  // namespace

namespace net = boost::asio;
using udp = net::ip::udp;
using tcp = net::ip::tcp;

namespace {

bool isV6(int sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
         addr.ss_family == AF_INET6;
}

template <class Endpoint>
NetAddress senderOf(const Endpoint& peer) {
  sockaddr_storage addr{};
  std::memcpy(&addr, peer.data(), std::min(sizeof addr, size_t{peer.size()}));
  return PeerAddress(addr);
}

// A non-blocking read found nothing after all, or was interrupted: wait again.
bool nothingYet(const boost::system::error_code& ec) {
  return ec == net::error::would_block || ec == net::error::try_again ||
         ec == net::error::interrupted;
}

}  // namespace

// The sockets of one Connect, used on the network loop only. Each waits until
// it is readable, then takes what is there without blocking into the one
// buffer. Every handler holds the listener and does nothing once it is
// closed, so that after Close nothing still queued touches the owner.
struct TslSource::listener : std::enable_shared_from_this<listener> {
  struct sender {
    explicit sender(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    TslStreamReader reader;
    std::list<std::shared_ptr<sender>>::iterator at;  // its place in `senders`
    bool spoke = false;                               // it has sent a byte
    bool gone = false;  // closed: its handlers still queued do nothing
  };
  using senderPtr = std::shared_ptr<sender>;

  listener(TslSource& owner, NetworkLoop& loop)
      : owner(owner),
        datagrams(loop.Context()),
        acceptor(loop.Context()),
        retry(loop, owner.clock_, [this] {
          if (open) waitSender();
        }) {}

  TslSource& owner;
  udp::socket datagrams;
  tcp::acceptor acceptor;
  tcp::endpoint acceptedFrom;
  ClockTimer retry;            // the wait after a failed accept
  bool acceptFailing = false;  // logged, until an accept succeeds again
  bool replaced = false;       // a sender has taken the place of a silent one
  // The senders in the order they last sent something (or connected), the
  // one silent the longest first.
  std::list<senderPtr> senders;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kReceiveBufferSize);
  bool open = true;

  // Takes over the bound descriptors; on failure the caller still owns none.
  Result<void> adopt(int udpSock, int tcpSock) {
    boost::system::error_code ec;
    datagrams.assign(isV6(udpSock) ? udp::v6() : udp::v4(), udpSock, ec);
    if (ec) {
      close(udpSock);
      close(tcpSock);
      return Fail("udp: {}", ec.message());
    }
    acceptor.assign(isV6(tcpSock) ? tcp::v6() : tcp::v4(), tcpSock, ec);
    if (ec) {
      close(tcpSock);
      return Fail("tcp: {}", ec.message());
    }
    datagrams.non_blocking(true, ec);
    return {};
  }

  void start() {
    waitDatagram();
    waitSender();
  }

  void waitDatagram() {
    datagrams.async_wait(udp::socket::wait_read,
                         [self = shared_from_this()](boost::system::error_code ec) {
                           if (!self->open) return;
                           if (ec || !self->readDatagram()) return self->fail();
                           if (self->open) self->waitDatagram();
                         });
  }

  // Reads one datagram; false when the socket failed.
  bool readDatagram() {
    udp::endpoint peer;
    boost::system::error_code ec;
    size_t n = datagrams.receive_from(net::buffer(buffer), peer, 0, ec);
    if (nothingYet(ec) || ec == net::error::connection_refused) return true;
    if (ec) return false;
    if (!owner.admit(senderOf(peer))) return true;
    owner.apply(ParseTslDatagram(std::span(buffer.data(), n)).updates);
    return true;
  }

  void waitSender() {
    acceptor.async_accept(acceptedFrom, [self = shared_from_this()](boost::system::error_code ec,
                                                                    tcp::socket client) {
      if (!self->open) return;
      if (ec == net::error::operation_aborted) return;
      // Out of descriptors, say: accepting again at once would fail again
      // at once and keep the loop busy, so wait a little first.
      if (ec) return self->acceptLater(ec);
      self->acceptFailing = false;
      // One not allowed is closed unread.
      if (self->owner.admit(senderOf(self->acceptedFrom))) self->take(std::move(client));
      self->waitSender();
    });
  }

  void take(tcp::socket client) {
    const NetAddress from = senderOf(acceptedFrom);
    if (senders.size() >= kTslMaxTcpSenders) replaceSilent(from);
    keepAlive(client.native_handle());
    auto s = std::make_shared<sender>(std::move(client));
    boost::system::error_code ec;
    s->socket.non_blocking(true, ec);
    s->at = senders.insert(senders.end(), s);
    waitData(s);
  }

  // Closes the sender silent the longest to make room for one from `from`:
  // the oldest connection that never sent a byte, else the one whose last
  // bytes are the oldest.
  void replaceSilent(const NetAddress& from) {
    auto victim =
        std::find_if(senders.begin(), senders.end(), [](const senderPtr& s) { return !s->spoke; });
    if (victim == senders.end()) victim = senders.begin();
    if (!replaced) {
      boost::system::error_code ec;
      const tcp::endpoint peer = (*victim)->socket.remote_endpoint(ec);
      Logf(
          "TSL: all {} TCP connections taken; the one from {}, silent the longest, makes way "
          "for {} (later replacements are not logged)",
          kTslMaxTcpSenders, ec ? std::string("?") : senderOf(peer).Text(), from.Text());
      replaced = true;
    }
    drop(*victim);
  }

  // Half-open links are found by probing them once they go quiet.
  static void keepAlive(int sock) {
    const int on = 1;
    const int idle = static_cast<int>(kTslKeepaliveIdle.count());
    const int interval = static_cast<int>(kTslKeepaliveInterval.count());
    const int probes = kTslKeepaliveProbes;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }

  void acceptLater(const boost::system::error_code& ec) {
    if (!acceptFailing) {
      Logf("TSL accept failed: {}; trying again every {} ms", ec.message(),
           kTslAcceptRetry.count());
    }
    acceptFailing = true;
    retry.WakeBy(owner.clock_->Now().mono + kTslAcceptRetry);
  }

  void waitData(const senderPtr& s) {
    s->socket.async_wait(tcp::socket::wait_read,
                         [self = shared_from_this(), s](boost::system::error_code ec) {
                           if (!self->open || s->gone) return;
                           if (ec) return self->drop(s);
                           self->readSender(s);
                         });
  }

  void readSender(const senderPtr& s) {
    boost::system::error_code ec;
    size_t n = s->socket.read_some(net::buffer(buffer), ec);
    if (nothingYet(ec)) return waitData(s);
    if (!ec && n > 0) {
      s->spoke = true;
      senders.splice(senders.end(), senders, s->at);  // now the last to be silent
    }
    std::vector<std::vector<uint8_t>> messages;
    bool sound = !ec && n > 0 && s->reader.Feed(std::span(buffer.data(), n), messages);
    // The messages of one read form one change, so that a display going off
    // and the next coming on in one burst make no picture in between.
    std::vector<TslTallyUpdate> updates;
    for (const auto& message : messages) {
      TslDatagram read = ParseTslStreamMessage(message, s->reader.Framed());
      updates.insert(updates.end(), read.updates.begin(), read.updates.end());
    }
    if (!updates.empty()) owner.apply(updates);
    if (!open) return;           // the change notice closed the source
    if (!sound) return drop(s);  // closed, failed, or not TSL
    waitData(s);
  }

  void drop(senderPtr s) {
    if (s->gone) return;
    s->gone = true;
    boost::system::error_code ignored;
    s->socket.close(ignored);
    senders.erase(s->at);
  }

  // A socket failed: the listener ends and Connect may bind anew.
  void fail() {
    shut();
    owner.listenerFailed();
  }

  // Closes every socket at once, so that the port is free when this returns.
  void shut() {
    open = false;
    boost::system::error_code ignored;
    datagrams.close(ignored);
    acceptor.close(ignored);
    for (const senderPtr& s : senders) {
      s->gone = true;
      s->socket.close(ignored);
    }
    senders.clear();
  }
};

Result<void> TslSource::Connect() {
  auto fail = [this](const Error& cause) {
    const bool v6 = bind_.find(':') != std::string::npos;
    return FailWrap(
        fmt::format("tsl listen on {}{}{}:{}", v6 ? "[" : "", bind_, v6 ? "]" : "", port_), cause);
  };
  if (port_ < 0 || port_ > 65535) return fail(Error{"invalid port"});
  std::optional<NetAddress> bind;
  if (!bind_.empty()) {
    bind = ParseNetAddress(bind_);
    if (!bind) return fail(Error{"invalid address"});
  }
  Result<void> listening;
  if (!loop_.RunAndWait([&] { listening = listen(bind); })) {
    return fail(Error{"the network loop has stopped"});
  }
  if (!listening) return fail(listening.error());
  return {};
}

Result<void> TslSource::listen(const std::optional<NetAddress>& bind) {
  {
    std::shared_lock lock(mu_);
    if (connected_) return {};
  }
  stopListening();  // a listener that ended on a socket error
  auto socks = listenUdpAndTcp(static_cast<uint16_t>(port_), bind);
  if (!socks) return std::unexpected(socks.error());
  const int port = boundPort(socks->first);
  auto next = std::make_shared<listener>(*this, loop_);
  if (auto adopted = next->adopt(socks->first, socks->second); !adopted) return adopted;
  listener_ = std::move(next);
  TallyPicture picture;
  {
    std::unique_lock lock(mu_);
    boundPort_ = port;
    connected_ = true;
    picture = pictureLocked();
  }
  listener_->start();
  // Listening is the link coming up: told with the table as it stands.
  NotifyChange(std::move(picture));
  return {};
}

void TslSource::Close() {
  // A loop that has ended runs nothing any more: the sockets are closed here.
  if (!loop_.RunAndWait([this] { stopListening(); })) stopListening();
  NotifyClosed();
}

void TslSource::stopListening() {
  if (listener_) listener_->shut();
  listener_.reset();
  std::unique_lock lock(mu_);
  connected_ = false;
}

void TslSource::apply(const std::vector<TslTallyUpdate>& updates) {
  TallyPicture picture;
  {
    std::unique_lock lock(mu_);
    table_.Apply(updates);
    connected_ = true;
    picture = pictureLocked();
  }
  NotifyChange(std::move(picture));
}

void TslSource::listenerFailed() {
  TallyPicture picture;
  {
    std::unique_lock lock(mu_);
    connected_ = false;
    picture = pictureLocked();
  }
  NotifyChange(std::move(picture));
}

bool TslSource::admit(const NetAddress& sender) {
  const bool allowed = !restricted_ || allowed_.contains(sender);
  if (seen_.size() < kTslMaxLoggedSenders && seen_.insert(sender).second) {
    if (allowed) {
      Logf("TSL from {}", sender.Text());
    } else {
      Logf("TSL from {} ignored: not in tsl_senders", sender.Text());
    }
  }
  return allowed;
}

TallyPicture TslSource::pictureLocked() const {
  return {.program = table_.ProgramInput(), .live = table_.LiveSources(), .connected = connected_};
}

int TslSource::LocalPort() {
  std::shared_lock lock(mu_);
  return boundPort_;
}

std::shared_ptr<TslSource> NewTslSource(int64_t port, TslAccess access) {
  return std::make_shared<TslSource>(port, std::move(access));
}

}  // namespace cutledger
