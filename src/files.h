#pragma once
// File-system helpers. Every file the program replaces goes through
// WriteFileAtomic so a crash or a full disk never leaves a truncated file.

#include <string>
#include <string_view>

#include "error.h"

namespace cutledger {

/// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

/// Writes `data` to a temporary file beside `path`, flushes it to disk and
/// renames it over `path`. An existing file keeps its permission bits (else
/// `mode`, masked by the umask); a symbolic link is followed to its target.
/// Errors are the file system's own text.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);

/// Flushes a folder's entries to disk, so that files created or renamed in it
/// keep their names after a power cut.
Result<void> SyncFolder(const std::string& dir);

/// Creates `path` and its missing parents with `mode` (masked by the umask).
Result<void> MakeDirs(const std::string& path, unsigned mode = 0755);

/// Joins a folder and a name and cleans the result ("./stats" + "a" -> "stats/a").
std::string JoinPath(std::string_view dir, std::string_view name);

/// True when `path` does not exist (and only then: other errors are false).
bool PathNotExist(const std::string& path);

}  // namespace cutledger
