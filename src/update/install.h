#pragma once
// The executable the self-update replaces (the installing itself is declared
// in updater.h).

#include <string>

#include "error.h"

namespace cutledger {

/// The running executable, read once: after the update has renamed the new
/// file over it the kernel's link names a deleted file, but the restart wants
/// the path the program was started from.
const Result<std::string>& executablePath();

/// Removes the backup `exe`.old that an update left, once the new release runs.
void removeBackup(const std::string& exe);

}  // namespace cutledger
