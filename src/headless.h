#pragma once
// Running without the terminal interface, as a service: the housekeeping's
// reports go to the log, a failed connection is tried again until it works,
// a hang-up reads the configuration again and saves the figures, and a
// termination or an interrupt ends the run. The service manager hears of
// each step (ready, reloading, ready again, stopping) when it listens.

#include <chrono>
#include <string>

#include "housekeeper.h"
#include "reload.h"

namespace cutledger {

/// How long a failed connection waits before the next attempt: nobody is
/// there to press the reconnect key.
inline constexpr std::chrono::seconds kHeadlessRetryInterval{5};

/// Connects the source through `housekeeper` and runs until SIGTERM or
/// SIGINT arrives; returns the exit status. A hang-up runs `reloader` and
/// saves the figures, and answers a sender that waits for it
/// (RequestReload). The caller makes the final save.
int RunHeadless(Housekeeper& housekeeper, Reloader& reloader,
                std::chrono::nanoseconds retry = kHeadlessRetryInterval);

}  // namespace cutledger
