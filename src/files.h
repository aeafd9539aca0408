#pragma once
// File-system helpers. Every file the program replaces goes through
// WriteFileAtomic so a crash or a full disk never leaves a truncated file
// (wherever its folder lets a temporary file be made beside it).

#include <string>
#include <string_view>

#include "error.h"

namespace cutledger {

/// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

/// Writes `data` to the temporary file `path`.tmp, flushes it to disk and
/// renames it over `path`. Where the folder does not allow that (permissions,
/// a read-only mount) but the file itself is writable, the file is rewritten
/// in place instead. An existing file keeps its permission bits (else `mode`,
/// masked by the umask); a symbolic link is followed to its target. Errors are
/// the file system's own text and name the file. Callers serialise the writes
/// of one path (they share the temporary name).
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);

/// Flushes a folder's entries to disk, so that files created or renamed in it
/// keep their names after a power cut.
Result<void> SyncFolder(const std::string& dir);

/// Creates `path` and its missing parents with `mode` (masked by the umask).
Result<void> MakeDirs(const std::string& path, unsigned mode = 0755);

/// Joins a folder and a name and cleans the result ("./stats" + "a" -> "stats/a").
std::string JoinPath(std::string_view dir, std::string_view name);

/// The file that `path` names once symbolic links are followed (a link stays
/// a link when the file is replaced; its target is what gets written).
std::string ResolveLinks(const std::string& path);

/// True when `path` does not exist (and only then: other errors are false).
bool PathNotExist(const std::string& path);

}  // namespace cutledger
