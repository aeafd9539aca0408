#pragma once
// The tally source backed by an ATEM switcher: what one mix effect block puts
// on air, with SuperSource boxes resolved and the preview input counted while
// a transition runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atem/atem.h"
#include "sources/source.h"

namespace cutledger {

/// A `TallySource` that watches one mix effect block of a switcher.
class AtemSource : public TallySource {
 public:
  /// A source for `host` watching ME `meBlock` (counted from 1); not connected.
  AtemSource(std::string host, int64_t meBlock, atem::AtemOptions options = {});

  void Close() override;
  /// Returns once the address is resolved and the hello sent.
  Result<void> Connect() override;
  /// Program input plus, during a transition, preview, with SuperSources
  /// replaced by the sources of their enabled boxes.
  std::vector<int64_t> GetLiveSources() override;
  std::optional<int64_t> GetProgramInput() override;
  /// Whether a session with the switcher runs, has caught up with the
  /// switcher's state and that state names the watched block's program input.
  /// While it is false the last picture stays readable.
  bool IsConnected() override;
  /// Program input and live set from one moment of the switcher state.
  TallyPicture GetPicture() override;
  bool IsInTransition() override;

 private:
  atem::AtemOptions watching(atem::AtemOptions options);

  std::atomic<bool> dumpComplete{false};  // before `client`, whose tasks set it
  atem::Atem client;
  int64_t meBlock;
};

/// What ME `meBlock` of `data` puts on air: its program input and, as for
/// LiveSources, the inputs seen; empty while the block is not reported.
TallyPicture Picture(const atem::StateData& data, int64_t meBlock);

/// The inputs on air on ME `meBlock` of `state`, each once, sorted; empty
/// while the block's program input is unknown.
std::vector<int64_t> LiveSources(const atem::State& state, int64_t meBlock);

/// Builds the source with the client's defaults (port 9910); an address of
/// the form "host:port" names another port.
std::shared_ptr<AtemSource> NewAtemSource(const std::string& host, int64_t meBlock);

}  // namespace cutledger
