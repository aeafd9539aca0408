#pragma once
// One running program per configuration: a second start on the same file
// would count and save beside the first, each overwriting the other's edits
// and figures.

#include <string>

#include "error.h"

namespace cutledger {

/// An advisory lock held for the life of the process. The kernel drops it
/// when the process ends in any way, so a crash never leaves it stale.
class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  /// False when no lock could be taken: there is neither a folder to make the
  /// lock file in (a missing folder: then there is nothing to protect) nor a
  /// lock file or configuration that is ours to lock.
  bool held() const { return fds_[0] >= 0 || fds_[1] >= 0; }

 private:
  friend Result<InstanceLock> LockInstance(const std::string& configPath);
  void release();
  int fds_[2] = {-1, -1};  // the lock file, the configuration itself
};

/// Takes the lock of the configuration at `configPath`, before anything is
/// written or installed: `flock` on "<file>.lock" beside the file that the
/// path names (made where the folder allows it, else used where it exists)
/// and on the file itself, so that every start agrees whatever it may write:
/// a start that cannot make the lock file (a read-only folder) still meets
/// one that holds it, and one that can still meets one that cannot.
///
/// A lock is only worth as much as the list of those who can take it: the
/// lock file is made 0600 and then given the configuration's owner and group,
/// open to the group when the group may read the configuration (the
/// service's group, and root's terminal on the same file, meet there) and to
/// other users only when they may write the configuration. The configuration
/// itself is locked only when other users cannot open it (or may write it):
/// a user who can merely read it never keeps the program out. A lock file we
/// may not open is an error, as is one that is a symbolic link of another
/// user (FindForWriting). Symbolic links are followed as FindForWriting
/// allows. While another process holds either: "cutledger is already running
/// with <configPath> (pid N)".
Result<InstanceLock> LockInstance(const std::string& configPath);

}  // namespace cutledger
