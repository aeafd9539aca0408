/*
 * Adapts a switcher client's state to the tally source interface for one M/E block. The program
 * input comes straight from the client state. The live set adds the preview input while a
 * transition runs, and a SuperSource stands for its boxes' sources. NewAtemSource splits an
 * optional numeric port off the host.
 */
#include "source_atem.h"

#include <set>

namespace cutledger {
namespace {

// Adds `input`, or for a SuperSource the sources of its enabled boxes.
void resolveSource(const atem::State& state, uint16_t input, std::set<int64_t>& live) {
  if (!atem::IsSuperSource(input)) {
    live.insert(input);
    return;
  }
  for (uint16_t source : state.GetSuperSourceSources(input)) live.insert(source);
}

}  // namespace

AtemSource::AtemSource(std::string host, int64_t block, atem::AtemOptions options)
    : client(std::move(host), std::move(options)), meBlock(block) {}

void AtemSource::Close() { client.Close(); }

Result<void> AtemSource::Connect() { return client.Connect(); }

std::optional<int64_t> AtemSource::GetProgramInput() {
  auto program = client.GetState().GetProgramInput(meBlock);
  if (!program) return std::nullopt;
  return *program;
}

std::vector<int64_t> LiveSources(const atem::State& state, int64_t meBlock) {
  auto program = state.GetProgramInput(meBlock);
  if (!program) return {};
  // A set removes duplicates and sorts, so a SuperSource box showing input 3 during a mix to 3
  // still yields 3 once.
  std::set<int64_t> live;
  resolveSource(state, *program, live);
  if (state.IsInTransition(meBlock)) {
    if (auto preview = state.GetPreviewInput(meBlock)) resolveSource(state, *preview, live);
  }
  return {live.begin(), live.end()};
}

std::vector<int64_t> AtemSource::GetLiveSources() {
  return LiveSources(client.GetState(), meBlock);
}

// A client that is caught up but knows no program input for this block still counts as not
// connected.
bool AtemSource::IsConnected() { return client.IsCaughtUp() && GetProgramInput().has_value(); }

bool AtemSource::IsInTransition() { return client.GetState().IsInTransition(meBlock); }

std::shared_ptr<AtemSource> NewAtemSource(const std::string& host, int64_t meBlock) {
  // "host:port" reaches a switcher (or an emulator) on another port; a plain
  // host uses the switcher's own port.
  size_t colon = host.find(':');
  if (colon != std::string::npos && colon == host.rfind(':') && colon + 1 < host.size() &&
      host.size() - colon <= 6 &&
      host.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    int port = std::stoi(host.substr(colon + 1));
    if (port >= 1 && port <= 65535) {
      return std::make_shared<AtemSource>(host.substr(0, colon), meBlock, atem::AtemOptions{.port = port});
    }
  }
  return std::make_shared<AtemSource>(host, meBlock);
}

}  // namespace cutledger
