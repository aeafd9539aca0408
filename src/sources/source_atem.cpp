#include "sources/source_atem.h"

#include <functional>
#include <optional>
#include <set>
#include <string_view>

#include "text.h"

namespace cutledger {
namespace {

// Adds `input`, or for a SuperSource the sources of its enabled boxes.
void resolveSource(const atem::StateData& data, uint16_t input, std::set<int64_t>& live) {
  if (!atem::IsSuperSource(input)) {
    live.insert(input);
    return;
  }
  for (uint16_t source : atem::SuperSourceSources(data, input)) live.insert(source);
}

}  // namespace

// The client tells after each payload, once all its command blocks are in
// the state: the tracker never sees half of a switcher's change. A lost
// session is told as well, with the last picture marked down.
atem::AtemOptions AtemSource::watching(atem::AtemOptions options) {
  options.onStateChanged = [this, inner = std::move(options.onStateChanged)] {
    if (inner) inner();
    NotifyChange(picture());
  };
  options.onDisconnected = [this, inner = std::move(options.onDisconnected)] {
    if (inner) inner();
    NotifyChange(picture());
  };
  return options;
}

AtemSource::AtemSource(std::string host, int64_t block, atem::AtemOptions options, AtemOnAir rule)
    : client_(std::move(host), watching(std::move(options))), meBlock_(block), onAir_(rule) {}

void AtemSource::Close() {
  client_.Close();
  NotifyClosed();
}

Result<void> AtemSource::Connect() { return client_.Connect(); }

// The program flags of the tally come from the same payload as the program
// input (the state takes a payload whole), whichever comes first in it.
TallyPicture Picture(const atem::StateData& data, int64_t meBlock, AtemOnAir onAir) {
  const atem::MixEffectState* me = atem::FindMixEffect(data, meBlock);
  if (me == nullptr || !me->ProgramKnown) return {};
  if (onAir == AtemOnAir::kVisible) {
    TallyPicture picture{.program = me->ProgramInput, .inTransition = me->InTransition};
    for (const auto& [source, tally] : data.Tallies) {
      if (tally.Program) picture.live.push_back(source);
    }
    return picture;
  }
  std::set<int64_t> live;
  resolveSource(data, me->ProgramInput, live);
  if (me->InTransition) resolveSource(data, me->PreviewInput, live);
  return {.program = me->ProgramInput,
          .live = {live.begin(), live.end()},
          .inTransition = me->InTransition};
}

std::vector<int64_t> LiveSources(const atem::State& state, int64_t meBlock) {
  return state.Read([&](const atem::StateData& data) { return Picture(data, meBlock).live; });
}

// Until the first initial dump has ended the state is half filled in (a mix
// effect block known from the topology shows input 0), so nothing is
// reported before it. Between a lost link and the new session's dump the
// last picture stays, but the link is not reported as up.
TallyPicture AtemSource::picture() const {
  return client_.GetState().Read([&](const atem::StateData& data) {
    const atem::Atem::dumpStatus dump = client_.Dump();
    if (!dump.everEnded) return TallyPicture{};
    TallyPicture picture = Picture(data, meBlock_, onAir_);
    picture.connected = picture.program.has_value() && dump.caughtUp;
    return picture;
  });
}

std::shared_ptr<AtemSource> NewAtemSource(const std::string& host, int64_t meBlock,
                                          AtemOnAir onAir) {
  // "host:port" reaches a switcher (or an emulator) on another port; a plain
  // host uses the switcher's own port.
  // Only one colon, so a bare IPv6 address stays whole.
  const size_t colon = host.find(':');
  if (colon != std::string::npos && colon == host.rfind(':')) {
    const std::string_view digits = std::string_view(host).substr(colon + 1);
    const auto port = digits.find_first_not_of("0123456789") == std::string_view::npos
                          ? ParseDecimal(digits)
                          : std::nullopt;
    if (port && *port >= 1 && *port <= 65535) {
      return std::make_shared<AtemSource>(host.substr(0, colon), meBlock,
                                          atem::AtemOptions{.port = static_cast<int>(*port)},
                                          onAir);
    }
  }
  return std::make_shared<AtemSource>(host, meBlock, atem::AtemOptions{}, onAir);
}

}  // namespace cutledger
