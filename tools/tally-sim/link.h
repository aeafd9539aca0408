#pragma once
// A deliberately bad network link: drops, duplicates and reorders datagrams
// with given probabilities, to rehearse how a client copes.

#include <cstdint>
#include <random>
#include <vector>

#include "mixer.h"

namespace cutledger::sim {

/// Probabilities in percent (0 to 100).
struct LinkOptions {
  double lossPercent = 0;
  double dupPercent = 0;
  double reorderPercent = 0;
};

/// How long a reordered datagram is held back, so later ones overtake it.
inline constexpr Millis kReorderDelay{30};

/// What the link does with one datagram.
enum class LinkFate { kDeliver, kDrop, kDuplicate, kDelay };

/// Decides the fate of each datagram from a seeded generator.
class Link {
 public:
  Link(LinkOptions options, uint32_t seed) : options_(options), rng_(seed) {}
  /// The fate of the next outgoing datagram.
  LinkFate Outgoing();
  /// Whether the next incoming datagram is lost.
  bool IncomingLost();
  /// Changes the share of datagrams lost from now on.
  void SetLoss(double percent) { options_.lossPercent = percent; }

 private:
  bool roll(double percent);

  LinkOptions options_;
  std::mt19937 rng_;
};

}  // namespace cutledger::sim
