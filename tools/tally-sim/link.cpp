/*
 * Decides each datagram's fate by rolling loss, then duplication, then delay against one seeded
 * generator, so equal seeds and options replay the same pattern.
 */
#include "link.h"

namespace cutledger::sim {

bool Link::roll(double percent) {
  if (percent <= 0) return false;
  return std::uniform_real_distribution<double>(0, 100)(rng_) < percent;
}

LinkFate Link::Outgoing() {
  if (roll(options_.lossPercent)) return LinkFate::kDrop;
  if (roll(options_.dupPercent)) return LinkFate::kDuplicate;
  if (roll(options_.reorderPercent)) return LinkFate::kDelay;
  return LinkFate::kDeliver;
}

bool Link::IncomingLost() { return roll(options_.lossPercent); }

}  // namespace cutledger::sim
