#include "atem/atem.h"

#include <utility>

#include "atem/protocol.h"

namespace cutledger::atem {

Atem::Atem(std::string address, AtemOptions opts)
    : options(std::move(opts)), sock(std::move(address), options.port) {
  sock.setTiming(options.timing);
  if (options.clock) sock.setClock(options.clock);
  if (options.onLog) sock.setOnLog(options.onLog);
  sock.setOnDisconnect([this] {
    if (options.onDisconnected) options.onDisconnected();
  });
  sock.setOnCommandReceived([this](Bytes payload, uint16_t) { handleCommands(payload); });
}

Result<void> Atem::Connect() {
  auto connected = sock.connect();
  if (!connected) return FailWrap("atem connect", connected.error());
  return {};
}

void Atem::Close() { sock.close(); }

Atem::dumpStatus Atem::Dump() const {
  const uint64_t caughtUp = caughtUpSession.load();
  socket::sessionStatus now = sock.status();
  return {.everEnded = caughtUp != 0,
          .caughtUp =
              now.state == StateEstablished && now.established != 0 && caughtUp == now.established};
}

// Runs on the session's read task; a newer session is established only after
// this task has ended, so the count read here is this payload's session.
void Atem::handleCommands(std::span<const uint8_t> payload) {
  bool dumpEnded = false;
  parseCommands(payload, [&](std::string_view name, std::span<const uint8_t> data) {
    if (options.onCommand) options.onCommand(name, data);
    if (name == "InCm") dumpEnded = true;
  });
  applyPayload(state, payload);
  if (dumpEnded) caughtUpSession.store(sock.status().established);
  if (options.onStateChanged) options.onStateChanged();
}

}  // namespace cutledger::atem
