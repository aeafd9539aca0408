#include "atem/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"

namespace cutledger::atem {

// The stop signal and the pending restart request of one session; its three
// tasks hold it, so a late task never acts on a newer session.
struct socket::sessionSignals {
  std::stop_source stop;
  std::mutex mu;  // guards restartPending; taken after socket::mu, never before
  std::condition_variable_any wake;
  bool restartPending = false;
};

// A connected UDP socket. The descriptor closes only when the last holder
// (the session or its read task) lets go, so it is never reused under a reader.
struct socket::udpConn {
  int fd = -1;
  explicit udpConn(int descriptor) : fd(descriptor) {}
  ~udpConn() { ::close(fd); }
  udpConn(const udpConn&) = delete;
  udpConn& operator=(const udpConn&) = delete;
};

namespace {

Result<sockaddr_in> resolveIPv4(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    std::string cause = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    return Fail("lookup {}: {}", host, cause);
  }
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof(address));
  ::freeaddrinfo(found);
  return address;
}

Result<int> dialUDP(const sockaddr_in& address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(SystemError("socket", errno));
  // Best effort: the kernel may grant less than asked.
  int size = receiveBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(SystemError("connect", err));
  }
  return fd;
}

// Joins every task but the calling one, which is handed back.
std::optional<std::jthread> joinAllButSelf(std::vector<std::jthread>& threads) {
  std::optional<std::jthread> self;
  for (std::jthread& thread : threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      self = std::move(thread);
    } else {
      thread.join();
    }
  }
  threads.clear();
  return self;
}

}  // namespace

socket::socket(std::string address, int port)
    : address(std::move(address)),
      port(port),
      lastReceivedAt(now()),
      onLog([](std::string_view line) { Logf("[atem] {}", line); }) {}

socket::~socket() {
  close();
  std::lock_guard lock(tasksMu);
  // Only left when the owner is destroyed from one of its own tasks.
  for (std::jthread& thread : tasks) {
    if (thread.joinable()) thread.detach();
  }
}

void socket::setTarget(std::string newAddress, int newPort) {
  std::lock_guard lock(mu);
  address = std::move(newAddress);
  port = newPort;
}

void socket::setOnDisconnect(std::function<void()> callback) {
  std::lock_guard lock(mu);
  onDisconnect = std::move(callback);
}

void socket::setOnCommandReceived(CommandCallback callback) {
  std::lock_guard lock(mu);
  onCommandReceived = std::move(callback);
}

void socket::setOnLog(LogCallback callback) {
  std::lock_guard lock(mu);
  onLog = std::move(callback);
}

void socket::setTiming(const socketTiming& newTiming) {
  std::lock_guard lock(mu);
  timing = newTiming;
}

void socket::setClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(mu);
  clock_ = std::move(clock);
}

void socket::sleepUntil(std::condition_variable_any& wake, std::unique_lock<std::mutex>& lock,
                        const std::stop_token& stop, clock::time_point deadline) const {
  clock_->WaitUntil(wake, lock, stop, deadline, [] { return false; });
}

void socket::setDebug(bool enabled) {
  std::lock_guard lock(mu);
  debug = enabled;
}

ConnectionState socket::connectionState() const {
  std::lock_guard lock(mu);
  return state;
}

socket::sessionStatus socket::status() const {
  std::lock_guard lock(mu);
  return {state, sessionsEstablished};
}

void socket::receiveDatagram(std::span<const uint8_t> datagram) {
  std::shared_ptr<sessionSignals> signals;
  {
    std::lock_guard lock(mu);
    signals = current;
  }
  if (!signals) signals = std::make_shared<sessionSignals>();
  if (datagram.size() >= headerLength) receivePacket(*signals, datagram);
}

Result<void> socket::connect() { return restartConnection(nullptr); }

// A restart asked for by a task of `caller` is dropped when that session has
// already been ended by a close or replaced by another restart. `started`
// receives the signals of the session this call begins, also when opening it
// fails. Restarts of one outage announce themselves once.
Result<void> socket::restartConnection(const sessionSignals* caller,
                                       std::shared_ptr<sessionSignals>* started) {
  std::shared_ptr<sessionSignals> signals;
  std::function<void()> disconnected;
  std::string host;
  int hostPort = 0;
  bool announce = true;
  {
    std::lock_guard lock(mu);
    if (caller != nullptr && (caller != current.get() || caller->stop.stop_requested())) {
      return {};
    }
    announce = caller == nullptr || !outageReported;
    outageReported = caller != nullptr;
    clearTimers();
    ConnectionState previous = state;
    signalStop();
    closeSocket();
    state = StateClosed;
    session = 0;
    sessionFixed = false;
    nextSendPacketID = 1;
    inFlight.clear();
    receivedWithoutACK = 0;
    lastReceivedAt = restartedAt = now();
    current = signals = std::make_shared<sessionSignals>();
    if (previous == StateEstablished) disconnected = onDisconnect;
    host = address;
    hostPort = port;
  }
  if (started != nullptr) *started = signals;
  joinRetiredTasks();
  if (disconnected) disconnected();
  if (announce) logMsg("reconnecting to {}:{}", host, hostPort);

  auto resolved = resolveIPv4(host, hostPort);
  if (!resolved) return FailWrap("resolve address", resolved.error());
  auto fd = dialUDP(*resolved);
  if (!fd) return FailWrap("dial udp", fd.error());
  auto opened = std::make_shared<udpConn>(*fd);

  std::lock_guard lock(mu);
  if (signals != current || signals->stop.stop_requested()) {
    return {};  // closed or restarted meanwhile; `opened` closes here
  }
  conn = opened;
  startTasks(signals, opened);
  sendPacketRaw(connectHello);
  state = StateSynSent;
  return {};
}

// A pulled cable or a failing name lookup must not end the reconnecting: a
// restart that cannot open its socket is tried again, first after
// `connectionRetryInterval`, then at growing intervals up to
// `connectionTimeout`, until one works or the owner closes or reconnects. Each
// distinct failure is logged once per outage, not at every try.
void socket::restartUntilRunning(std::shared_ptr<sessionSignals> caller, std::string_view failure) {
  std::chrono::milliseconds delay, longest;
  {
    std::lock_guard lock(mu);
    delay = timing.connectionRetryInterval;
    longest = std::max(timing.connectionTimeout, delay);
  }
  std::string logged;
  while (true) {
    std::shared_ptr<sessionSignals> started;
    auto restarted = restartConnection(caller.get(), &started);
    if (restarted || !started) return;
    if (restarted.error().message != logged) {
      logged = restarted.error().message;
      logMsg("{}: {}", failure, logged);
    }
    std::stop_token stop = started->stop.get_token();
    {
      std::unique_lock lock(started->mu);
      sleepUntil(started->wake, lock, stop, now() + delay);
    }
    if (stop.stop_requested()) return;  // closed, or reconnected by the owner
    caller = std::move(started);
    delay = std::min(delay * 2, longest);
  }
}

void socket::startTasks(const std::shared_ptr<sessionSignals>& signals,
                        const std::shared_ptr<udpConn>& opened) {
  std::lock_guard lock(tasksMu);
  if (!timerThread.joinable()) {
    timerThread = std::jthread([this](std::stop_token stop) { timerLoop(stop); });
  }
  tasks.emplace_back([this, signals, opened] { readLoop(signals, opened); });
  tasks.emplace_back([this, signals] { reconnectLoop(signals); });
  tasks.emplace_back([this, signals] { restartWatcher(signals); });
}

void socket::joinRetiredTasks() {
  std::vector<std::jthread> retired;
  {
    std::lock_guard lock(tasksMu);
    retired.swap(tasks);
  }
  // Tasks of a newer session may be among them; they were stopped already,
  // since only the newest session runs.
  std::optional<std::jthread> self = joinAllButSelf(retired);
  if (self) {
    std::lock_guard lock(tasksMu);
    tasks.push_back(std::move(*self));
  }
}

void socket::stopTimerThread() {
  std::jthread timer;
  {
    std::lock_guard lock(tasksMu);
    timer = std::move(timerThread);
  }
  if (!timer.joinable()) return;
  timer.request_stop();
  if (timer.get_id() == std::this_thread::get_id()) {
    timer.detach();
  } else {
    timer.join();
  }
}

void socket::close() {
  {
    std::lock_guard lock(mu);
    clearTimers();
    signalStop();
    closeSocket();
    state = StateDisconnected;
  }
  joinRetiredTasks();
  stopTimerThread();
}

void socket::readLoop(std::shared_ptr<sessionSignals> signals, std::shared_ptr<udpConn> opened) {
  std::stop_token stop = signals->stop.get_token();
  std::array<uint8_t, readBufferSize> buffer;
  int deadline;
  {
    std::lock_guard lock(mu);
    deadline = static_cast<int>(timing.readDeadline.count());
  }
  while (!stop.stop_requested()) {
    pollfd ready{.fd = opened->fd, .events = POLLIN, .revents = 0};
    int polled = ::poll(&ready, 1, deadline);
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    ssize_t n = polled < 0 ? -1 : ::recv(opened->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      if (stop.stop_requested()) return;
      logMsg("read error: {}", ErrnoText(err));
      return;
    }
    if (static_cast<size_t>(n) < headerLength) continue;
    receivePacket(*signals, std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
  }
}

void socket::reconnectLoop(std::shared_ptr<sessionSignals> signals) {
  std::stop_token stop = signals->stop.get_token();
  std::chrono::milliseconds interval, timeout;
  {
    std::lock_guard lock(mu);
    interval = timing.connectionRetryInterval;
    timeout = timing.connectionTimeout;
  }
  std::mutex tickMu;
  std::condition_variable_any tick;
  while (true) {
    {
      std::unique_lock lock(tickMu);
      sleepUntil(tick, lock, stop, now() + interval);
    }
    if (stop.stop_requested()) return;
    clock::time_point last;
    ConnectionState now;
    bool reported;
    {
      std::lock_guard lock(mu);
      last = lastReceivedAt;
      now = state;
      reported = outageReported;
    }
    if (now == StateDisconnected) return;
    // Packets that keep arriving without advancing the sequence are no sign
    // of a working session: only progress counts.
    if (this->now() - last > timeout) {
      if (!reported) logMsg("connection timeout, reconnecting");
      restartUntilRunning(std::move(signals), "reconnect failed");
      return;
    }
  }
}

void socket::restartWatcher(std::shared_ptr<sessionSignals> signals) {
  std::stop_token stop = signals->stop.get_token();
  clock::time_point earliest;
  {
    std::lock_guard lock(mu);
    earliest = restartedAt + timing.connectionTimeout;
  }
  {
    std::unique_lock lock(signals->mu);
    if (!signals->wake.wait(lock, stop, [&] { return signals->restartPending; })) return;
    signals->restartPending = false;
    // Restarts asked for by the session come no faster than the silence
    // check would make them, so that no stream of packets can keep the link
    // down while the switcher keeps talking.
    sleepUntil(signals->wake, lock, stop, earliest);
    if (stop.stop_requested()) return;
  }
  restartUntilRunning(std::move(signals), "restart failed");
}

void socket::timerLoop(std::stop_token stop) {
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    const clock::time_point now = this->now();
    if (ackTimer && *ackTimer <= now) {
      ackTimer.reset();
      receivedWithoutACK = 0;
      sendPacketRaw(buildACKPacket(session, lastReceivedPacketID));
    }
    if (retransmitTimer && *retransmitTimer <= now) {
      retransmitTimer.reset();
      checkForRetransmit();
    }
    timersChanged = false;
    auto changed = [this] { return timersChanged; };
    if (ackTimer || retransmitTimer) {
      auto next = std::min(ackTimer.value_or(clock::time_point::max()),
                           retransmitTimer.value_or(clock::time_point::max()));
      clock_->WaitUntil(timerWake, lock, stop, next, changed);
    } else {
      timerWake.wait(lock, stop, changed);
    }
  }
}

void socket::receivePacket(const sessionSignals& signals, std::span<const uint8_t> datagram) {
  packetHeader header = parseHeader(datagram);
  if (header.length != static_cast<uint16_t>(datagram.size())) return;

  std::unique_lock lock(mu);
  // A packet read just before a restart or close belongs to no session.
  if (signals.stop.stop_requested()) return;
  if (debug) {
    logMsg("RECV flags={:02x} len={} session={} ackID={} pktID={}", header.flags, header.length,
           header.session, header.ackID, header.packetID);
  }
  if (header.Has(FlagNewSessionID)) {
    receiveSessionAnswer(header, datagram, lock);
    return;
  }
  if (state != StateEstablished) return;
  // The session's number is fixed once: a packet that names another one
  // belongs to no session of ours (a stray or a forged packet).
  if (!sessionFixed) {
    session = header.session;
    sessionFixed = true;
  } else if (header.session != session) {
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
    if (header.packetID == nextPacketID(lastReceivedPacketID)) {
      lastReceivedPacketID = header.packetID;
      lastReceivedAt = now();
      sendOrQueueACK();
      if (header.length > headerLength) {
        Bytes payload(datagram.begin() + headerLength, datagram.begin() + header.length);
        CommandCallback deliver = onCommandReceived;
        lock.unlock();
        if (deliver) deliver(std::move(payload), header.packetID);
        return;
      }
    } else if (isPacketCoveredByACK(lastReceivedPacketID, header.packetID)) {
      sendOrQueueACK();  // a repeat: acknowledge again, drop the payload
    }
    // Packets ahead of the sequence wait for their resend.
  }
  if (header.Has(FlagAckReply)) {
    std::erase_if(inFlight, [&](const inFlightPacket& packet) {
      return isPacketCoveredByACK(header.ackID, packet.packetID);
    });
    triggerRetransmitTimer();
  }
}

void socket::receiveSessionAnswer(const packetHeader& header, std::span<const uint8_t> datagram,
                                  std::unique_lock<std::mutex>& lock) {
  if (state == StateEstablished) {
    // The answer again, whatever its other flags: a duplicated datagram, or
    // the switcher missed our acknowledgement and resent it (not always
    // flagged as a resend). Starting the sequence over here would drop every
    // later packet as "ahead", so only acknowledge it.
    sendPacketRaw(buildACKPacket(header.session, header.packetID));
    return;
  }
  session = header.session;  // the answer itself is acknowledged with the hello's number
  if (header.length > headerLength && datagram[headerLength] != helloOpcodeAccepted) {
    // No free client slot, or the switcher is closing: the silence restart
    // asks again later.
    uint8_t opcode = datagram[headerLength];
    lock.unlock();
    logMsg("session refused by switcher (opcode {})", opcode);
    return;
  }
  state = StateEstablished;
  // The answer names the switcher's number for this session (bytes 2-3 of its
  // payload); its packets carry it with the top bit set. An answer without
  // one leaves it to the first packet of the session.
  sessionFixed = header.length >= headerLength + 4;
  uint16_t established = session;
  if (sessionFixed) {
    const uint16_t assigned =
        static_cast<uint16_t>(datagram[headerLength + 2] << 8 | datagram[headerLength + 3]);
    session = static_cast<uint16_t>(0x8000 | assigned);
  }
  lastReceivedPacketID = header.packetID;
  lastReceivedAt = now();
  ++sessionsEstablished;
  outageReported = false;
  sendPacketRaw(buildACKPacket(established, header.packetID));
  lock.unlock();
  logMsg("connected, session={}", established);
}

void socket::sendOrQueueACK() {
  if (++receivedWithoutACK >= maxPacketPerACK) {
    receivedWithoutACK = 0;
    ackTimer.reset();
    sendPacketRaw(buildACKPacket(session, lastReceivedPacketID));
  } else if (!ackTimer) {
    ackTimer = now() + timing.ackTimerInterval;
    timersChanged = true;
    timerWake.notify_all();
  }
}

void socket::sendPacketRaw(std::span<const uint8_t> packet) {
  if (!conn) return;
  if (debug) logMsg("SEND flags={:02x} len={}", packet[0] >> 3, packet.size());
  // Write errors are left to the silence check.
  (void)::send(conn->fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void socket::triggerRetransmitTimer() {
  if (inFlight.empty()) {
    retransmitTimer.reset();
  } else if (!retransmitTimer) {
    retransmitTimer = now() + timing.retransmitInterval;
    timersChanged = true;
    timerWake.notify_all();
  }
}

void socket::checkForRetransmit() {
  if (inFlight.empty()) return;
  triggerRetransmitTimer();
  const clock::time_point now = this->now();
  for (const inFlightPacket& packet : inFlight) {
    if (now - packet.lastSent <= timing.inFlightTimeout) continue;
    if (packet.resent <= maxPacketRetries &&
        isPacketCoveredByACK(nextSendPacketID, packet.packetID)) {
      logMsg("retransmit from timeout: {}", packet.packetID);
      retransmitFromLocked(packet.packetID);
    } else {
      logMsg("packet timed out: {} (resent {} times)", packet.packetID, packet.resent);
      state = StateClosed;
      requestRestart();
    }
    return;
  }
}

bool socket::isInFlight(uint16_t packetID) const {
  packetID = static_cast<uint16_t>(packetID % maxPacketID);
  return std::ranges::any_of(inFlight,
                             [&](const inFlightPacket& p) { return p.packetID == packetID; });
}

void socket::retransmitFromLocked(uint16_t fromID) {
  fromID = static_cast<uint16_t>(fromID % maxPacketID);
  auto first = std::find_if(inFlight.begin(), inFlight.end(),
                            [&](const inFlightPacket& p) { return p.packetID == fromID; });
  const clock::time_point now = this->now();
  for (auto it = first; it != inFlight.end(); ++it) {
    if (it->packetID != fromID && isPacketCoveredByACK(fromID, it->packetID)) continue;
    it->lastSent = now;
    ++it->resent;
    sendPacketRaw(it->payload);
  }
}

void socket::requestRestart() {
  if (!current) return;
  std::lock_guard lock(current->mu);
  current->restartPending = true;
  current->wake.notify_all();
}

void socket::clearTimers() {
  retransmitTimer.reset();
  ackTimer.reset();
  timersChanged = true;
  timerWake.notify_all();
}

void socket::closeSocket() {
  if (!conn) return;
  // Wakes a read task waiting on it; the descriptor closes with its last holder.
  ::shutdown(conn->fd, SHUT_RDWR);
  conn.reset();
}

void socket::signalStop() {
  if (!current) return;
  current->stop.request_stop();
  std::lock_guard lock(current->mu);
  current->restartPending = false;
}

}  // namespace cutledger::atem
