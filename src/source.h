#pragma once
// What every tally source offers: which inputs are on air now.

#include <cstdint>
#include <optional>
#include <vector>

#include "error.h"

namespace cutledger {

/// A tally source (switcher client or TSL listener). Input numbers are the
/// numbers the configuration uses as camera IDs.
class TallySource {
 public:
  virtual ~TallySource() = default;
  /// Stops receiving and releases the network resources.
  virtual void Close() = 0;
  /// Starts receiving; an error when that cannot start.
  virtual Result<void> Connect() = 0;
  /// Inputs on air now, each once, in no defined order; empty when unknown.
  virtual std::vector<int64_t> GetLiveSources() = 0;
  /// The input on the program output; empty while the source does not know it.
  virtual std::optional<int64_t> GetProgramInput() = 0;
  /// Whether tally information is arriving now. While it is not, the tracker
  /// keeps the last picture and counts nothing.
  virtual bool IsConnected() = 0;
  /// A transition (a mix) is running on the program output. Sources whose
  /// protocol does not say so report false.
  virtual bool IsInTransition() { return false; }
};

}  // namespace cutledger
