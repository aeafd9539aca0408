#pragma once
// The tally source backed by an ATEM switcher: what one mix effect block puts
// on air, with SuperSource boxes resolved and the preview input counted while
// a transition runs; or, by the switcher's own tally, everything the program
// output shows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atem/atem.h"
#include "sources/source.h"

namespace cutledger {

/// Which inputs an ATEM source reports as on air. The program input, and so a
/// cut on its change, is the watched block's program input in both.
enum class AtemOnAir {
  /// The program input of the watched block, the sources of the enabled
  /// boxes of a SuperSource there, and the incoming input of a running mix.
  kProgram,
  /// Every source the switcher's tally by source ("TlSr") flags as on the
  /// program output: also keys, downstream keys, SuperSource boxes and art,
  /// cascaded blocks and both sources of a transition. Describes the main
  /// program output, so it goes with ME 1 only.
  kVisible,
};

/// A `TallySource` that watches one mix effect block of a switcher.
class AtemSource : public TallySource {
 public:
  /// A source for `host` watching ME `meBlock` (counted from 1); not connected.
  AtemSource(std::string host, int64_t meBlock, atem::AtemOptions options = {},
             AtemOnAir onAir = AtemOnAir::kProgram);

  void Close() override;
  /// Returns once the address is resolved and the hello sent.
  Result<void> Connect() override;

 private:
  atem::AtemOptions watching(atem::AtemOptions options);
  /// One moment of the switcher state, told after each payload and when a
  /// session is lost: the inputs on air by the source's rule (see
  /// AtemOnAir); connected while a session with the switcher runs, has
  /// caught up with the switcher's state and that state names the watched
  /// block's program input. While it is not, the last picture stays.
  TallyPicture picture() const;

  atem::Atem client_;
  int64_t meBlock_;
  AtemOnAir onAir_;
};

/// What ME `meBlock` of `data` puts on air: its program input and the inputs
/// on air by the rule `onAir`; empty while the block's program input is not
/// reported.
TallyPicture Picture(const atem::StateData& data, int64_t meBlock,
                     AtemOnAir onAir = AtemOnAir::kProgram);

/// The inputs on air on ME `meBlock` of `state`, each once, sorted; empty
/// while the block's program input is unknown.
std::vector<int64_t> LiveSources(const atem::State& state, int64_t meBlock);

/// Builds the source with the client's defaults (port 9910); an address of
/// the form "host:port" names another port.
std::shared_ptr<AtemSource> NewAtemSource(const std::string& host, int64_t meBlock,
                                          AtemOnAir onAir = AtemOnAir::kProgram);

}  // namespace cutledger
