#pragma once
// Running without the terminal interface, as a service: the housekeeping's
// reports go to the log, a failed connection is tried again until it works,
// a hang-up saves the figures and goes on, and a termination or an interrupt
// ends the run.

#include <chrono>
#include <string>

#include "housekeeper.h"

namespace cutledger {

/// How long a failed connection waits before the next attempt: nobody is
/// there to press the reconnect key.
inline constexpr std::chrono::seconds headlessRetryInterval{5};

/// Connects the source through `housekeeper` and runs until SIGTERM or
/// SIGINT arrives; returns the exit status. `sourceName` names the source in
/// the log. The caller makes the final save.
int RunHeadless(Housekeeper& housekeeper, const std::string& sourceName,
                std::chrono::nanoseconds retry = headlessRetryInterval);

}  // namespace cutledger
