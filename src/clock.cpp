#include "clock.h"

namespace cutledger {

std::shared_ptr<Clock> DefaultClock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace cutledger
