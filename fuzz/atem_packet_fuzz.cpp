// Switcher datagrams in any order and shape: the session must never crash,
// deliver only payloads that fit their packets, and fold them into the state.
// Input: datagrams back to back, each led by a one-byte length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "atem/protocol.h"
#include "atem/socket.h"
#include "atem/state.h"

using namespace cutledger::atem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  State state;
  socket sock("127.0.0.1", 9910);
  sock.setOnLog([](std::string_view) {});
  size_t delivered = 0;
  sock.setOnCommandReceived([&](Bytes payload, uint16_t packetID) {
    if (packetID >= maxPacketID || payload.empty() || payload.size() > maxPacketLength) {
      std::abort();
    }
    ++delivered;
    parseCommands(payload, [&](std::string_view name, std::span<const uint8_t> block) {
      applyCommand(state, name, block);
    });
  });
  std::span<const uint8_t> input(data, size);
  while (!input.empty()) {
    size_t length = std::min<size_t>(input[0], input.size() - 1);
    auto datagram = input.subspan(1, length);
    // Give the datagram the length its header claims half of the time, so
    // the sequence logic behind the length check is reached.
    Bytes packet(datagram.begin(), datagram.end());
    if (packet.size() >= headerLength && (packet[0] & 0x04) == 0) {
      packet[0] = static_cast<uint8_t>((packet[0] & 0xF8) | (packet.size() >> 8));
      packet[1] = static_cast<uint8_t>(packet.size());
    }
    sock.receiveDatagram(packet);
    input = input.subspan(1 + length);
  }
  (void)state.GetProgramInput(1);
  (void)state.GetSuperSourceSources(6000);
  (void)delivered;
  return 0;
}
