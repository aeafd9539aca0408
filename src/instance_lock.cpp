#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "files.h"

namespace cutledger {
namespace {

// The process holding a lock on the file open as `fd`, from the kernel's
// list of locks ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"); 0 when
// none is listed. Waiters ("1: -> FLOCK ...") are skipped.
long lockHolder(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, file;
    long pid = 0;
    // Over NFS the kernel emulates flock with a POSIX lock.
    if (!(fields >> number >> kind) || (kind != "FLOCK" && kind != "POSIX")) continue;
    if (!(fields >> mode >> access >> pid >> file)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && inode == st.st_ino &&
        pid > 0) {
      return pid;
    }
  }
  return 0;
}

// The file to lock: the lock file, or the configuration itself where the
// lock file cannot be made. -1 when neither can be opened.
int openLockTarget(const std::string& file) {
  int fd = open((file + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) return fd;
  return open(file.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

Result<InstanceLock> LockInstance(const std::string& configPath) {
  int fd = openLockTarget(ResolveLinks(configPath));
  if (fd < 0) return InstanceLock{};
  InstanceLock lock(fd);
  // The holder may end between the refusal and the look-up: then try again.
  for (int attempt = 0;; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK) return InstanceLock{};  // no locking on this file system
    if (long pid = lockHolder(fd); pid > 0 || attempt == 20) {
      std::string holder = pid > 0 ? fmt::format(" (pid {})", pid) : "";
      return Fail("cutledger is already running with {}{}", configPath, holder);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace cutledger
