#include "atem/socket.h"

#include <algorithm>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "log.h"

namespace cutledger::atem {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

std::unexpected<Error> lookupFailure(const std::string& host, const boost::system::error_code& ec) {
  return Fail("lookup {}: {}", host, ec.message());
}

bool isDue(const std::optional<std::chrono::steady_clock::time_point>& at,
           std::chrono::steady_clock::time_point now) {
  return at && *at <= now;
}

}  // namespace

socket::socket(std::string address, int port, NetworkLoop& loop)
    : loop_(loop),
      wake_(std::make_unique<ClockTimer>(loop, clock_, [this] { onWake(); })),
      address_(std::move(address)),
      port_(port),
      resolver_(loop.Context()),
      lastReceivedAt_(now()),
      onLog_([](std::string_view line) { Logf("[atem] {}", line); }) {}

socket::~socket() {
  close();
  auto forget = [this] {
    life_.reset();
    wake_.reset();
  };
  if (!loop_.RunAndWait(forget)) forget();
}

void socket::setTarget(std::string newAddress, int newPort) {
  std::lock_guard lock(mu_);
  address_ = std::move(newAddress);
  port_ = newPort;
}

void socket::setOnDisconnect(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  onDisconnect_ = std::move(callback);
}

void socket::setOnCommandReceived(CommandCallback callback) {
  std::lock_guard lock(mu_);
  onCommandReceived_ = std::move(callback);
}

void socket::setOnLog(LogCallback callback) {
  std::lock_guard lock(mu_);
  onLog_ = std::move(callback);
}

void socket::setTiming(const socketTiming& newTiming) {
  std::lock_guard lock(mu_);
  timing_ = newTiming;
}

void socket::setClock(std::shared_ptr<Clock> clock) {
  auto timer = std::make_unique<ClockTimer>(loop_, clock, [this] { onWake(); });
  {
    std::lock_guard lock(mu_);
    clock_ = std::move(clock);
    std::swap(wake_, timer);
  }
  // The old timer goes without the lock: its end waits for the loop.
}

void socket::setDebug(bool enabled) {
  std::lock_guard lock(mu_);
  debug_ = enabled;
}

ConnectionState socket::connectionState() const {
  std::lock_guard lock(mu_);
  return state_;
}

socket::sessionStatus socket::status() const {
  std::lock_guard lock(mu_);
  return {state_, sessionsEstablished_};
}

void socket::receiveDatagram(std::span<const uint8_t> datagram) {
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
  }
  if (datagram.size() >= headerLength) receivePacket(generation, datagram);
}

// The name is looked up here, on the owner's thread, so that a slow name
// service holds up no other link on the loop.
Result<void> socket::connect() {
  uint64_t generation = 0;
  std::string host;
  int hostPort = 0;
  if (!loop_.RunAndWait([&] { generation = beginSession(true, host, hostPort); })) {
    return Fail("the network loop has stopped");
  }
  udp::resolver resolver(loop_.Context());
  boost::system::error_code ec;
  auto found = resolver.resolve(udp::v4(), host, std::to_string(hostPort), ec);
  if (ec) return FailWrap("resolve address", lookupFailure(host, ec).error());
  Result<void> opened;
  loop_.RunAndWait([&] { opened = openSession(generation, found.begin()->endpoint()); });
  return opened;
}

void socket::close() {
  auto stop = [this] {
    std::lock_guard lock(mu_);
    clearDeadlines();
    ++generation_;
    closeSocket();
    resolver_.cancel();
    state_ = StateDisconnected;
    establishedUntold_ = false;  // the owner's own close is not told back
  };
  if (!loop_.RunAndWait(stop)) stop();
  // Handlers queued before the stop (a datagram already read, a timer already
  // due) find their session ended; this waits until they have run.
  loop_.RunAndWait([] {});
}

// Ends the running session and begins a new one, returning its number. A
// session begun by the owner is announced always; restarts of one outage
// are announced once.
uint64_t socket::beginSession(bool byOwner, std::string& host, int& hostPort) {
  std::function<void()> disconnected;
  bool announce = true;
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    announce = byOwner || !outageReported_;
    outageReported_ = !byOwner;
    clearDeadlines();
    closeSocket();
    resolver_.cancel();
    // Told once per session that was established, also when a timed-out
    // packet already marked it closed before asking for the restart.
    if (establishedUntold_) disconnected = onDisconnect_;
    establishedUntold_ = false;
    state_ = StateClosed;
    session_ = 0;
    sessionFixed_ = false;
    nextSendPacketID_ = 1;
    inFlight_.clear();
    receivedWithoutACK_ = 0;
    lastReceivedAt_ = restartedAt_ = now();
    generation = ++generation_;
    host = address_;
    hostPort = port_;
  }
  if (disconnected) disconnected();
  if (announce) logMsg("reconnecting to {}:{}", host, hostPort);
  return generation;
}

// Opens the socket of session `generation` and sends the hello; a session
// closed or replaced meanwhile is left alone.
Result<void> socket::openSession(uint64_t generation, const endpoint& target) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return {};
  udp::socket opened(loop_.Context());
  boost::system::error_code ec;
  if (opened.open(udp::v4(), ec)) return FailWrap("dial udp", SystemError("socket", ec.value()));
  // Best effort: the kernel may grant less than asked.
  opened.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ec);
  // Sends never wait: a full buffer drops the packet, as the network may.
  opened.non_blocking(true, ec);
  if (opened.connect(target, ec)) {
    return FailWrap("dial udp", SystemError("connect", ec.value()));
  }
  conn_.emplace(std::move(opened));
  startReceive(generation);
  sendPacketRaw(connectHello);
  state_ = StateSynSent;
  setDeadline(silenceCheckAt_, now() + timing_.connectionRetryInterval);
  return {};
}

// A pulled cable or a failing name lookup must not end the reconnecting: a
// restart that cannot open its socket is tried again, first after
// `connectionRetryInterval`, then at growing intervals up to
// `connectionTimeout`, until one works or the owner closes or reconnects.
// Each distinct failure is logged once per outage, not at every try.
void socket::restartOutage(std::string_view failure) {
  {
    std::lock_guard lock(mu_);
    retrying_ = {.failure = std::string(failure), .delay = timing_.connectionRetryInterval};
  }
  tryRestart();
}

// A literal address needs no lookup; a name is looked up by asio's resolver
// off the loop, so that a slow name service holds up no other link.
void socket::tryRestart() {
  std::string host;
  int hostPort = 0;
  const uint64_t generation = beginSession(false, host, hostPort);
  boost::system::error_code notLiteral;
  const asio::ip::address_v4 literal = asio::ip::make_address_v4(host, notLiteral);
  if (!notLiteral) {
    finishRestart(generation, endpoint(literal, static_cast<uint16_t>(hostPort)));
    return;
  }
  std::lock_guard lock(mu_);
  resolver_.async_resolve(
      udp::v4(), host, std::to_string(hostPort),
      [this, life = std::weak_ptr(life_), generation, host](const boost::system::error_code& ec,
                                                            udp::resolver::results_type found) {
        if (life.expired() || ec == asio::error::operation_aborted) return;
        if (ec) {
          finishRestart(generation, lookupFailure(host, ec));
        } else {
          finishRestart(generation, found.begin()->endpoint());
        }
      });
}

void socket::finishRestart(uint64_t generation, const Result<endpoint>& target) {
  Result<void> opened =
      target ? openSession(generation, *target) : FailWrap("resolve address", target.error());
  if (opened) return;
  std::unique_lock lock(mu_);
  if (generation != generation_) return;
  setDeadline(retryAt_, now() + retrying_.delay);
  const auto longest = std::max(timing_.connectionTimeout, timing_.connectionRetryInterval);
  retrying_.delay = std::min(retrying_.delay * 2, longest);
  if (opened.error().message == retrying_.logged) return;
  retrying_.logged = opened.error().message;
  const std::string line = fmt::format("{}: {}", retrying_.failure, retrying_.logged);
  lock.unlock();
  logMsg("{}", line);
}

// Runs what has come due: the acknowledgement, the look at the packets in
// flight, the silence check, a restart asked for, the next try of a restart.
void socket::onWake() {
  std::unique_lock lock(mu_);
  const clock::time_point now = this->now();
  if (isDue(ackAt_, now)) {
    ackAt_.reset();
    receivedWithoutACK_ = 0;
    sendPacketRaw(buildACKPacket(session_, lastReceivedPacketID_));
  }
  if (isDue(retransmitAt_, now)) {
    retransmitAt_.reset();
    checkForRetransmit();
  }
  bool silent = false;
  if (isDue(silenceCheckAt_, now)) {
    silenceCheckAt_ = now + timing_.connectionRetryInterval;
    // Packets that keep arriving without advancing the sequence are no sign
    // of a working session: only progress counts.
    silent = now - lastReceivedAt_ > timing_.connectionTimeout;
  }
  const bool asked = isDue(restartAt_, now);
  const bool retry = isDue(retryAt_, now);
  const bool reported = outageReported_;
  wakeAtEarliest();
  lock.unlock();
  if (silent) {
    if (!reported) logMsg("connection timeout, reconnecting");
    restartOutage("reconnect failed");
  } else if (asked) {
    restartOutage("restart failed");
  } else if (retry) {
    tryRestart();
  }
}

void socket::startReceive(uint64_t generation) {
  conn_->async_receive(asio::buffer(readBuffer_),
                       [this, life = std::weak_ptr(life_), generation](
                           const boost::system::error_code& ec, size_t size) {
                         if (life.expired() || ec == asio::error::operation_aborted) return;
                         onReceived(generation, ec, size);
                       });
}

void socket::onReceived(uint64_t generation, const boost::system::error_code& ec, size_t size) {
  if (ec) {
    {
      std::lock_guard lock(mu_);
      if (generation != generation_) return;
    }
    // The session reads no more; the silence check starts the next one.
    logMsg("read error: {}", ec.message());
    return;
  }
  if (size >= headerLength) receivePacket(generation, std::span(readBuffer_.data(), size));
  std::lock_guard lock(mu_);
  if (generation == generation_ && conn_) startReceive(generation);
}

void socket::receivePacket(uint64_t generation, std::span<const uint8_t> datagram) {
  packetHeader header = parseHeader(datagram);
  if (header.length != static_cast<uint16_t>(datagram.size())) return;

  std::unique_lock lock(mu_);
  // A packet read just before a restart or close belongs to no session.
  if (generation != generation_ || state_ == StateDisconnected) return;
  if (debug_) {
    logMsg("RECV flags={:02x} len={} session={} ackID={} pktID={}", header.flags, header.length,
           header.session, header.ackID, header.packetID);
  }
  if (header.Has(FlagNewSessionID)) {
    receiveSessionAnswer(header, datagram, lock);
    return;
  }
  if (state_ != StateEstablished) return;
  // The session's number is fixed once: a packet that names another one
  // belongs to no session of ours (a stray or a forged packet).
  if (!sessionFixed_) {
    session_ = header.session;
    sessionFixed_ = true;
  } else if (header.session != session_) {
    return;
  }

  // Only a packet of ours still in flight can be asked for again: a request
  // for any other was not sent by this session's switcher, and must not end
  // the session.
  if (header.Has(FlagRetransmitRequest) && isInFlight(header.retransmitSource)) {
    logMsg("retransmit request from {}", header.retransmitSource);
    retransmitFromLocked(header.retransmitSource);
  }
  if (header.Has(FlagAckRequest)) {
    if (header.packetID == nextPacketID(lastReceivedPacketID_)) {
      lastReceivedPacketID_ = header.packetID;
      lastReceivedAt_ = now();
      sendOrQueueACK();
      if (header.length > headerLength) {
        Bytes payload(datagram.begin() + headerLength, datagram.begin() + header.length);
        CommandCallback deliver = onCommandReceived_;
        lock.unlock();
        if (deliver) deliver(std::move(payload), header.packetID);
        return;
      }
    } else if (isPacketCoveredByACK(lastReceivedPacketID_, header.packetID)) {
      sendOrQueueACK();  // a repeat: acknowledge again, drop the payload
    }
    // Packets ahead of the sequence wait for their resend.
  }
  if (header.Has(FlagAckReply)) {
    std::erase_if(inFlight_, [&](const inFlightPacket& packet) {
      return isPacketCoveredByACK(header.ackID, packet.packetID);
    });
    triggerRetransmitTimer();
  }
}

void socket::receiveSessionAnswer(const packetHeader& header, std::span<const uint8_t> datagram,
                                  std::unique_lock<std::mutex>& lock) {
  if (state_ == StateEstablished) {
    // The answer again, whatever its other flags: a duplicated datagram, or
    // the switcher missed our acknowledgement and resent it (not always
    // flagged as a resend). Starting the sequence over here would drop every
    // later packet as "ahead", so only acknowledge it.
    sendPacketRaw(buildACKPacket(header.session, header.packetID));
    return;
  }
  session_ = header.session;  // the answer itself is acknowledged with the hello's number
  if (header.length > headerLength && datagram[headerLength] != helloOpcodeAccepted) {
    // No free client slot, or the switcher is closing: the silence restart
    // asks again later.
    uint8_t opcode = datagram[headerLength];
    lock.unlock();
    logMsg("session refused by switcher (opcode {})", opcode);
    return;
  }
  state_ = StateEstablished;
  // The answer names the switcher's number for this session (bytes 2-3 of its
  // payload); its packets carry it with the top bit set. An answer without
  // one leaves it to the first packet of the session.
  sessionFixed_ = header.length >= headerLength + 4;
  uint16_t established = session_;
  if (sessionFixed_) {
    const uint16_t assigned =
        static_cast<uint16_t>(datagram[headerLength + 2] << 8 | datagram[headerLength + 3]);
    session_ = static_cast<uint16_t>(0x8000 | assigned);
  }
  lastReceivedPacketID_ = header.packetID;
  lastReceivedAt_ = now();
  ++sessionsEstablished_;
  establishedUntold_ = true;
  outageReported_ = false;
  sendPacketRaw(buildACKPacket(established, header.packetID));
  lock.unlock();
  logMsg("connected, session={}", established);
}

void socket::sendOrQueueACK() {
  if (++receivedWithoutACK_ >= kMaxPacketPerACK) {
    receivedWithoutACK_ = 0;
    ackAt_.reset();
    sendPacketRaw(buildACKPacket(session_, lastReceivedPacketID_));
  } else if (!ackAt_) {
    setDeadline(ackAt_, now() + timing_.ackTimerInterval);
  }
}

void socket::sendPacketRaw(std::span<const uint8_t> packet) {
  if (!conn_) return;
  if (debug_) logMsg("SEND flags={:02x} len={}", packet[0] >> 3, packet.size());
  // Write errors are left to the silence check.
  boost::system::error_code ignored;
  conn_->send(asio::buffer(packet.data(), packet.size()), 0, ignored);
}

void socket::triggerRetransmitTimer() {
  if (inFlight_.empty()) {
    retransmitAt_.reset();
  } else if (!retransmitAt_) {
    setDeadline(retransmitAt_, now() + timing_.retransmitInterval);
  }
}

void socket::checkForRetransmit() {
  if (inFlight_.empty()) return;
  triggerRetransmitTimer();
  const clock::time_point now = this->now();
  for (const inFlightPacket& packet : inFlight_) {
    if (now - packet.lastSent <= timing_.inFlightTimeout) continue;
    if (packet.resent <= kMaxPacketRetries &&
        isPacketCoveredByACK(nextSendPacketID_, packet.packetID)) {
      logMsg("retransmit from timeout: {}", packet.packetID);
      retransmitFromLocked(packet.packetID);
    } else {
      logMsg("packet timed out: {} (resent {} times)", packet.packetID, packet.resent);
      state_ = StateClosed;
      requestRestart();
    }
    return;
  }
}

bool socket::isInFlight(uint16_t packetID) const {
  packetID = static_cast<uint16_t>(packetID % maxPacketID);
  return std::ranges::any_of(inFlight_,
                             [&](const inFlightPacket& p) { return p.packetID == packetID; });
}

void socket::retransmitFromLocked(uint16_t fromID) {
  fromID = static_cast<uint16_t>(fromID % maxPacketID);
  auto first = std::find_if(inFlight_.begin(), inFlight_.end(),
                            [&](const inFlightPacket& p) { return p.packetID == fromID; });
  const clock::time_point now = this->now();
  for (auto it = first; it != inFlight_.end(); ++it) {
    if (it->packetID != fromID && isPacketCoveredByACK(fromID, it->packetID)) continue;
    it->lastSent = now;
    ++it->resent;
    sendPacketRaw(it->payload);
  }
}

// Restarts asked for by the session come no sooner than the silence check
// would make them after the session began, so that no stream of packets can
// keep the link down while the switcher keeps talking.
void socket::requestRestart() {
  if (!conn_ || restartAt_) return;
  setDeadline(restartAt_, restartedAt_ + timing_.connectionTimeout);
}

void socket::setDeadline(deadline& which, clock::time_point at) {
  which = at;
  wake_->WakeBy(at);
}

void socket::wakeAtEarliest() {
  deadline earliest;
  for (const deadline& at : {ackAt_, retransmitAt_, silenceCheckAt_, restartAt_, retryAt_}) {
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
  if (earliest) wake_->WakeBy(*earliest);
}

void socket::clearDeadlines() {
  ackAt_.reset();
  retransmitAt_.reset();
  silenceCheckAt_.reset();
  restartAt_.reset();
  retryAt_.reset();
}

void socket::closeSocket() {
  if (!conn_) return;
  boost::system::error_code ignored;
  conn_->close(ignored);  // the read in flight ends as aborted
  conn_.reset();
}

}  // namespace cutledger::atem
