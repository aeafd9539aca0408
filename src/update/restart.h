#pragma once
// Restarting into an installed release (restartSelf is declared in
// updater.h), and the first run of that release.

#include <string>
#include <string_view>

namespace cutledger {

/// Restarts into the release just installed, announced as `version`, with
/// the arguments `argv`. Returns only when the restart failed, after putting
/// the previous executable back and printing why.
void restartIntoUpdate(const std::string& version, char* const argv[]);

/// In the run an update restarted into (`kUpdatedMarker` set): removes the
/// backup of the previous executable, says so when this `version` is still
/// older than the announced one, and returns true, so that this run does not
/// look again and a release that still reports an older version cannot make
/// the program update forever. False in any other run.
bool finishRestartedUpdate(std::string_view version);

}  // namespace cutledger
