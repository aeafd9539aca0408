// Restarting into an installed release, and the first run of that release.

#include "update/restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "update/install.h"
#include "update/updater.h"

namespace cutledger {

Error restartSelf(char* const argv[]) {
  const auto& exe = executablePath();
  if (!exe) return exe.error();
  std::fflush(stdout);
  std::fflush(stderr);
  execv(exe->c_str(), argv);
  return SystemError("exec " + *exe, errno);
}

void restartIntoUpdate(const std::string& version, char* const argv[]) {
  setenv(kUpdatedMarker, version.c_str(), 1);
  const Error failed = restartSelf(argv);
  unsetenv(kUpdatedMarker);
  // The installed file does not start here: the previous one goes back in its
  // place and this run goes on with it.
  std::string putBack;
  if (const auto& exe = executablePath(); !exe) {
    putBack = fmt::format("; putting the previous release back: {}", exe.error().message);
  } else if (auto ok = restoreBackup(*exe); !ok) {
    putBack = fmt::format("; putting the previous release back: {}", ok.error().message);
  }
  fmt::print(stderr, "Update failed: restarting: {}{}\n", failed.message, putBack);
}

bool finishRestartedUpdate(std::string_view version) {
  const char* marker = std::getenv(kUpdatedMarker);
  if (marker == nullptr) return false;
  const std::string announced = marker;
  unsetenv(kUpdatedMarker);  // a later start of its own is an ordinary start
  if (const auto& exe = executablePath(); exe) removeBackup(*exe);
  if (isNewer(announced, version)) {
    fmt::print(stderr,
               "Update incomplete: the installed release runs as version {}, older than the "
               "announced {}; no further update until the next start\n",
               version, announced);
  }
  return true;
}

}  // namespace cutledger
