#include "atem/atem.h"

#include <utility>

#include "atem/protocol.h"

namespace cutledger::atem {

Atem::Atem(std::string address, AtemOptions opts)
    : options_(std::move(opts)), sock_(std::move(address), options_.port) {
  sock_.setTiming(options_.timing);
  if (options_.clock) sock_.setClock(options_.clock);
  if (options_.onLog) sock_.setOnLog(options_.onLog);
  sock_.setOnDisconnect([this] {
    if (options_.onDisconnected) options_.onDisconnected();
  });
  sock_.setOnCommandReceived([this](Bytes payload, uint16_t) { handleCommands(payload); });
}

Result<void> Atem::Connect() {
  auto connected = sock_.connect();
  if (!connected) return FailWrap("atem connect", connected.error());
  return {};
}

void Atem::Close() { sock_.close(); }

Atem::dumpStatus Atem::Dump() const {
  const uint64_t caughtUp = caughtUpSession_.load();
  socket::sessionStatus now = sock_.status();
  return {.everEnded = caughtUp != 0,
          .caughtUp =
              now.state == StateEstablished && now.established != 0 && caughtUp == now.established};
}

// Runs on the network loop, in the handler of this payload's datagram; a newer
// session can only be established by a later handler, so the count read here
// is this payload's session.
void Atem::handleCommands(std::span<const uint8_t> payload) {
  bool dumpEnded = false;
  parseCommands(payload, [&](std::string_view name, std::span<const uint8_t> data) {
    if (options_.onCommand) options_.onCommand(name, data);
    if (name == "InCm") dumpEnded = true;
  });
  applyPayload(state_, payload);
  if (dumpEnded) caughtUpSession_.store(sock_.status().established);
  if (options_.onStateChanged) options_.onStateChanged();
}

}  // namespace cutledger::atem
