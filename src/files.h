#pragma once
// File-system helpers. Every durable write goes through here: a file the
// program replaces goes through WriteFileAtomic so a crash or a full disk
// never leaves a truncated file (wherever its folder lets a temporary file be
// made beside it); a file that must not replace another is made with
// CreateExclusive or WriteNewFile; all of them write with WriteAll. Errors
// carry the system's code (Error::Code).

#include <string>
#include <string_view>

#include "error.h"

namespace cutledger {

/// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

/// Writes the whole of `data` to `fd`: a partial write goes on with the rest,
/// an interrupted one is repeated, and a write that takes nothing counts as a
/// full disk (ENOSPC). Errors read "write <path>: <reason>".
Result<void> WriteAll(int fd, std::string_view data, const std::string& path);

/// WriteAll, then flushes the file's data to disk ("sync <path>: <reason>").
Result<void> WriteAllAndSync(int fd, std::string_view data, const std::string& path);

/// Opens `path` for writing only when no such name exists yet, with `flags`
/// added (O_APPEND, ...) and `mode` (masked by the umask). A taken name fails
/// with the code EEXIST ("open <path>: File exists"). The caller closes the
/// descriptor.
Result<int> CreateExclusive(const std::string& path, int flags = 0, unsigned mode = 0644);

/// Makes the new file `path` holding `data`, on disk together with its name
/// in the folder; never replaces a file (a taken name fails with EEXIST).
Result<void> WriteNewFile(const std::string& path, std::string_view data, unsigned mode = 0644);

/// The step of WriteFileAtomic that failed: writing the new content, or
/// putting it in place of the old file (the rename).
enum class atomicStep { kWrite, kReplace };

/// What a save does to the access that an existing file gives.
enum class keptAccess {
  kAll,     // the file keeps its permission bits
  kSecret,  // about to hold a password: other users lose their access, and
            // where they had it the group loses it too (0644 and 0664 become
            // 0600, while 0640, a group given to the file, stays)
};

/// Writes `data` to the temporary file `path`.tmp, flushes it to disk and
/// renames it over `path`. Where the folder does not allow that (permissions,
/// a read-only mount) but the file itself is writable, the file is rewritten
/// in place instead. An existing file keeps its permission bits (else `mode`,
/// masked by the umask), narrowed as `access` says before any data is
/// written, and its owner and group: only root may keep another user's file
/// theirs, so a user who replaces it becomes its owner; where the group cannot
/// be kept either (not one of the writer's), its bits go down to those of
/// other users, so that no other group gains access. A symbolic link is
/// followed to its target only as FindForWriting allows. Errors are the file
/// system's own text and name the file; `failedAt`, when given, tells which
/// step failed. Callers serialise the writes of one path (they share the
/// temporary name).
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644,
                             atomicStep* failedAt = nullptr, keptAccess access = keptAccess::kAll);

/// Flushes a folder's entries to disk, so that files created or renamed in it
/// keep their names after a power cut.
Result<void> SyncFolder(const std::string& dir);

/// Creates `path` and its missing parents with `mode` (masked by the umask).
Result<void> MakeDirs(const std::string& path, unsigned mode = 0755);

/// Joins a folder and a name and cleans the result ("./stats" + "a" -> "stats/a").
std::string JoinPath(std::string_view dir, std::string_view name);

/// A file about to be created or replaced, held by its folder (an O_PATH
/// descriptor) and its name in it, so that every later step opens it relative
/// to that folder with O_NOFOLLOW and nothing can redirect it on the way.
class FileInFolder {
 public:
  FileInFolder(int folder, std::string name, std::string path)
      : folder_(folder), name_(std::move(name)), path_(std::move(path)) {}
  FileInFolder(FileInFolder&& other) noexcept;
  FileInFolder(const FileInFolder&) = delete;
  FileInFolder& operator=(const FileInFolder&) = delete;
  FileInFolder& operator=(FileInFolder&&) = delete;
  ~FileInFolder();

  int folder() const { return folder_; }
  /// The name within the folder (no slash).
  const std::string& name() const { return name_; }
  /// The whole path, as the messages name the file.
  const std::string& path() const { return path_; }

 private:
  int folder_;
  std::string name_;
  std::string path_;
};

/// Finds where the file `path` is written: a symbolic link in its place is
/// followed when the running user owns it (a user's own `config.json ->
/// dotfiles/...` keeps working), and refused otherwise with an error naming
/// the link (code ELOOP), so that a link that another user planted in a
/// shared folder can never make a save replace the file it points to. A
/// folder that cannot be opened fails with the system's reason.
Result<FileInFolder> FindForWriting(const std::string& path);

/// True when `path` does not exist (and only then: other errors are false).
bool PathNotExist(const std::string& path);

}  // namespace cutledger
