#include "vmix_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "text.h"

namespace cutledger::sim {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
// A client line longer than this without its end is no vMix command: the
// client is dropped rather than buffered without bound.
constexpr size_t kMaxCommandLine = 4096;

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// "WORD rest": the first word and the rest, trimmed.
std::pair<std::string_view, std::string_view> firstWord(std::string_view line) {
  line = TrimSpace(line);
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), TrimSpace(line.substr(space + 1))};
}

// The state of one activator ("Input", "InputPreview") for `input`, or its
// current input when none is named.
std::string activatorAnswer(std::string_view args, const VmixView& view) {
  auto [name, rest] = firstWord(args);
  std::string key = upper(name);
  if (key != "INPUT" && key != "INPUTPREVIEW") return "ACTS ER Unknown activator";
  const char* label = key == "INPUT" ? "Input" : "InputPreview";
  uint16_t current = key == "INPUT" ? view.active : view.preview;
  if (rest.empty()) {
    if (current == 0) return "ACTS ER No Input";
    return fmt::format("ACTS OK {} {} 1", label, current);
  }
  auto input = ParseDecimal(rest);
  if (!input || *input < 1) return "ACTS ER Invalid input";
  return fmt::format("ACTS OK {} {} {}", label, *input, *input == current ? 1 : 0);
}

std::vector<std::string> currentActivators(const VmixView& view) {
  return ActivatorLines(VmixView{.digits = view.digits}, view);
}

}  // namespace

VmixView ViewOf(const MixerState& state, uint16_t inputs) {
  VmixView view;
  std::vector<uint16_t> live = state.Live();
  uint16_t highest = inputs;
  for (uint16_t input : live) highest = std::max(highest, input);
  view.active = state.inTransition ? state.preview : state.program;
  view.preview = state.inTransition || state.preview == state.program ? 0 : state.preview;
  highest = std::max({highest, view.active, view.preview});
  view.digits.assign(highest, '0');
  if (view.preview >= 1) view.digits[view.preview - 1] = '2';
  for (uint16_t input : live) {
    if (input >= 1) view.digits[input - 1] = '1';
  }
  return view;
}

std::vector<std::string> ActivatorLines(const VmixView& before, const VmixView& after) {
  std::vector<std::string> lines;
  auto change = [&lines](const char* name, uint16_t from, uint16_t to) {
    if (from == to) return;
    if (from != 0) lines.push_back(fmt::format("ACTS OK {} {} 0", name, from));
    if (to != 0) lines.push_back(fmt::format("ACTS OK {} {} 1", name, to));
  };
  change("Input", before.active, after.active);
  change("InputPreview", before.preview, after.preview);
  return lines;
}

VmixReply AnswerVmix(std::string_view line, const VmixView& view, std::string_view version) {
  VmixReply reply;
  auto [word, args] = firstWord(line);
  if (word.empty()) return reply;
  std::string command = upper(word);
  std::string tallyLine = "TALLY OK " + view.digits;
  if (command == "TALLY") {
    reply.lines.push_back(tallyLine);
  } else if (command == "VERSION") {
    reply.lines.push_back(fmt::format("VERSION OK {}", version));
  } else if (command == "ACTS") {
    reply.lines.push_back(activatorAnswer(args, view));
  } else if (command == "SUBSCRIBE" || command == "UNSUBSCRIBE") {
    std::string event = upper(args);
    bool on = command == "SUBSCRIBE";
    if (event != "TALLY" && event != "ACTS") {
      reply.lines.push_back(command + " ER Unknown event");
      return reply;
    }
    reply.lines.push_back(fmt::format("{} OK {}", command, event));
    (event == "TALLY" ? reply.tally : reply.acts) = on;
    // A subscription starts with the current state.
    if (on && event == "TALLY") reply.lines.push_back(tallyLine);
    if (on && event == "ACTS") {
      for (std::string& acts : currentActivators(view)) reply.lines.push_back(std::move(acts));
    }
  } else if (command == "QUIT") {
    reply.lines.push_back("QUIT OK Bye");
    reply.quit = true;
  } else {
    reply.lines.push_back(command + " ER Unknown command");
  }
  return reply;
}

std::vector<std::string> VmixGarbage(const VmixView& view) {
  std::string wrongDigits = view.digits;
  if (!wrongDigits.empty()) wrongDigits[0] = 'x';
  return {
      "TALLY OK " + wrongDigits,
      "TALLY OK " + std::string(70000, '1'),
      "TALLY OK",
      "TALLY OK -1",
      "ACTS OK Input",
      "ACTS OK Input x 1",
      "ACTS OK Input 3 7",
      "ACTS OK Input 0 1",
      "\xff\xfe\x01\x02 \x80 TALLY",
      "",
  };
}

VmixServer::~VmixServer() {
  for (client& c : clients_) close(c.fd);
  if (listener_ >= 0) close(listener_);
}

Result<void> VmixServer::Open(const MixerState& initial, Instant now) {
  view_ = ViewOf(initial, options_.inputs);
  port_ = options_.port;
  if (auto listening = listen(); !listening) return listening;
  events_.Print(now, fmt::format("vmix listening port={} version={} {}", port_, options_.version,
                                 DescribePicture(initial)));
  return {};
}

Result<void> VmixServer::listen() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  if (inet_pton(AF_INET, options_.bind.c_str(), &address.sin_addr) != 1) {
    return Fail("vmix: bad --bind address {} (an IPv4 address)", options_.bind);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(SystemError("vmix socket", errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    int err = errno;
    close(fd);
    return std::unexpected(
        SystemError(fmt::format("vmix listen on {}:{}", options_.bind, port_), err));
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  listener_ = fd;
  return {};
}

void VmixServer::Serve(Runner& runner, const std::function<bool()>& stop) {
  while (!stop() && !runner.QuitRequested()) {
    Instant now = std::chrono::steady_clock::now();
    runner.Advance(now, *this);
    Poll(now, 5);
  }
}

void VmixServer::Poll(Instant now, int waitMs) {
  if (now < stalledUntil_) {
    std::this_thread::sleep_for(Millis(waitMs));
    return;
  }
  if (offlineUntil_ && now >= *offlineUntil_) {
    if (auto listening = listen(); listening) {
      offlineUntil_.reset();
      events_.Print(now, fmt::format("vmix listening-again port={}", port_));
    }
  }
  std::vector<pollfd> fds;
  if (listener_ >= 0) fds.push_back({.fd = listener_, .events = POLLIN});
  for (const client& c : clients_) {
    fds.push_back(
        {.fd = c.fd, .events = static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT))});
  }
  if (fds.empty()) {
    std::this_thread::sleep_for(Millis(waitMs));
    return;
  }
  if (poll(fds.data(), fds.size(), waitMs) <= 0) return;
  now = std::chrono::steady_clock::now();
  size_t at = 0;
  if (listener_ >= 0) {
    if (fds[at++].revents & POLLIN) accept(now);
  }
  // Clients accepted just now are polled on the next call.
  for (size_t i = 0; at < fds.size(); ++i, ++at) {
    client& c = clients_[i];
    if (fds[at].revents & (POLLIN | POLLHUP | POLLERR)) readFrom(c, now);
    if (c.fd >= 0 && !c.out.empty()) writeTo(c, now);
  }
  std::erase_if(clients_, [](const client& c) { return c.fd < 0; });
}

void VmixServer::accept(Instant now) {
  for (;;) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client c{.fd = fd};
    c.out = fmt::format("VERSION OK {}{}", options_.version, kLineEnd);
    clients_.push_back(std::move(c));
    events_.Print(now, "client-connected");
  }
}

void VmixServer::readFrom(client& c, Instant now) {
  char buffer[4096];
  ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
  if (n == 0) return drop(c, now, "closed");
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop(c, now, "read-error");
    return;
  }
  c.in.append(buffer, static_cast<size_t>(n));
  size_t newline;
  while (c.fd >= 0 && !c.quitting && (newline = c.in.find('\n')) != std::string::npos) {
    std::string line = c.in.substr(0, newline);
    c.in.erase(0, newline + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    VmixReply reply = AnswerVmix(line, view_, options_.version);
    for (const std::string& answer : reply.lines) (c.out += answer) += kLineEnd;
    if (reply.tally) {
      c.tally = *reply.tally;
      events_.Print(now, fmt::format("{} tally", c.tally ? "subscribed" : "unsubscribed"));
    }
    if (reply.acts) {
      c.acts = *reply.acts;
      events_.Print(now, fmt::format("{} acts", c.acts ? "subscribed" : "unsubscribed"));
    }
    c.quitting = reply.quit;
  }
  if (c.in.size() > kMaxCommandLine) drop(c, now, "line-too-long");
}

void VmixServer::writeTo(client& c, Instant now) {
  ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop(c, now, "write-error");
    return;
  }
  c.out.erase(0, static_cast<size_t>(n));
  if (c.out.empty() && c.quitting) drop(c, now, "quit");
}

void VmixServer::drop(client& c, Instant now, std::string_view why) {
  if (c.fd < 0) return;
  close(c.fd);
  c.fd = -1;
  events_.Print(now, fmt::format("client-gone reason={}", why));
}

void VmixServer::closeAll(Instant now) {
  for (client& c : clients_) drop(c, now, "restart");
  clients_.clear();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

void VmixServer::Show(const Change& change, const MixerState& state, Instant now) {
  (void)change;
  VmixView next = ViewOf(state, options_.inputs);
  if (next.digits == view_.digits && next.active == view_.active && next.preview == view_.preview)
    return;
  // One write per client and change: the activators first, then the tally.
  std::vector<std::string> acts = ActivatorLines(view_, next);
  view_ = std::move(next);
  for (client& c : clients_) {
    if (c.quitting) continue;
    if (c.acts) {
      for (const std::string& line : acts) (c.out += line) += kLineEnd;
    }
    if (c.tally) ((c.out += "TALLY OK ") += view_.digits) += kLineEnd;
  }
  (void)now;
}

void VmixServer::Restart(Instant now, Instant backAt) {
  closeAll(now);
  offlineUntil_ = backAt;
}

bool VmixServer::Synced() const {
  bool subscribed = false;
  for (const client& c : clients_) {
    if (c.tally) subscribed = true;
    if (!c.out.empty()) return false;
  }
  return subscribed;
}

bool VmixServer::Stall(Instant now, Instant until) {
  (void)now;
  stalledUntil_ = until;
  return true;
}

bool VmixServer::SendGarbage(Instant now) {
  std::vector<std::string> lines = VmixGarbage(view_);
  for (client& c : clients_) {
    for (const std::string& line : lines) (c.out += line) += kLineEnd;
  }
  events_.Print(now, fmt::format("garbage lines={} clients={}", lines.size(), clients_.size()));
  return true;
}

}  // namespace cutledger::sim
