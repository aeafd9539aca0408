// Switcher datagrams in any order and shape: the session must never crash,
// must hand over the payloads of a session in packet-number order, each once
// and none skipped (the only numbers between two handed-over payloads are
// those of empty packets, which carry nothing to hand over), and each exactly
// as the packet carried it after its header; the payloads fold into the state.
// Input: datagrams back to back, each led by a two-byte big-endian length
// (cut to what a packet header can describe, as switchers send up to that).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "atem/protocol.h"
#include "atem/socket.h"
#include "atem/state.h"

using namespace cutledger::atem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  State state;
  cutledger::atem::socket sock("127.0.0.1", 9910);  // not ::socket of <sys/socket.h>
  Bytes packet;                                     // the datagram being handed over
  std::optional<uint16_t> lastDelivered;            // packet number of the session's newest payload
  std::set<uint16_t> emptySince;                    // numbers of empty packets fed since then
  bool delivered = false;
  sock.setOnLog([&](std::string_view line) {
    // A new session numbers its packets on from the switcher's answer.
    if (line.starts_with("connected, session=")) {
      lastDelivered = parseHeader(packet).packetID;
      emptySince.clear();
    }
  });
  sock.setOnCommandReceived([&](Bytes payload, uint16_t packetID) {
    check(!delivered);  // one payload per datagram at most
    delivered = true;
    packetHeader header = parseHeader(packet);
    check(header.Has(FlagAckRequest) && packetID == header.packetID);
    check(lastDelivered.has_value());
    int skipped = 0;
    for (uint16_t id = nextPacketID(*lastDelivered); id != packetID; id = nextPacketID(id)) {
      check(emptySince.contains(id) && ++skipped < maxPacketID);
    }
    lastDelivered = packetID;
    emptySince.clear();
    check(payload.size() == packet.size() - headerLength &&
          std::equal(payload.begin(), payload.end(), packet.begin() + headerLength));
    parseCommands(payload, [&](std::string_view name, std::span<const uint8_t> block) {
      applyCommand(state, name, block);
    });
  });
  std::span<const uint8_t> input(data, size);
  while (input.size() >= 2) {
    size_t length = std::min<size_t>(readU16(input, 0) & maxPacketLength, input.size() - 2);
    auto datagram = input.subspan(2, length);
    input = input.subspan(2 + length);
    // Give the datagram the length its header claims unless bit 0x04 of its
    // first byte (a length bit) is set, so the sequence logic behind the
    // length check is reached.
    packet.assign(datagram.begin(), datagram.end());
    if (packet.size() >= headerLength && (packet[0] & 0x04) == 0) {
      packet[0] = static_cast<uint8_t>((packet[0] & 0xF8) | (packet.size() >> 8));
      packet[1] = static_cast<uint8_t>(packet.size());
    }
    packetHeader header = parseHeader(packet);
    if (packet.size() == headerLength && header.length == headerLength &&
        header.Has(FlagAckRequest)) {
      emptySince.insert(header.packetID);
    }
    delivered = false;
    sock.receiveDatagram(packet);
  }
  (void)state.GetProgramInput(1);
  (void)state.GetSuperSourceSources(6000);
  return 0;
}
