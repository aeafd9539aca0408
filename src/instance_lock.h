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
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  /// False when no lock could be taken because nothing can be written beside
  /// the configuration (a missing folder): then there is nothing to protect.
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Takes the lock of the configuration at `configPath`, before anything is
/// written: `flock` on "<file>.lock" beside the file that the path names
/// (symbolic links followed), or on the file itself where the folder does
/// not let the lock file be made (saves then rewrite the file in place, so it
/// stays the same file). While another process holds it:
/// "cutledger is already running with <configPath> (pid N)".
Result<InstanceLock> LockInstance(const std::string& configPath);

}  // namespace cutledger
