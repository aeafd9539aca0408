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
#include <utility>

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

// Who may open the lock file, from the configuration's bits: its owner, the
// configuration's group when that group may open the configuration (a
// service's group), and other users only when they may write the
// configuration (they could spoil it anyway). Nobody else can take the lock
// and so keep every start out.
mode_t lockFileMode(mode_t config) {
  mode_t mode = 0600;
  if (config & 0060) mode |= 0040;
  if (config & 0002) mode |= 0004;
  return mode;
}

// The configuration itself may carry the lock only while users beyond its
// owner and group cannot open it, or may write it anyway.
bool othersCannotLock(mode_t config) { return (config & 0006) != 0004; }

// Gives the lock file at `fd` the owner and group of the configuration
// described by `config` (null: none yet) and the bits that lockFileMode
// allows, as far as we may: only root gives a file away, only a group of
// ours can be given. A lock file of another user is left as it is.
void shapeLockFile(int fd, const struct stat* config) {
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_uid != geteuid() && geteuid() != 0)) return;
  mode_t mode = 0600;
  if (config) {
    if (geteuid() == 0) {
      (void)fchown(fd, config->st_uid, config->st_gid);
    } else if (st.st_gid != config->st_gid) {
      (void)fchown(fd, static_cast<uid_t>(-1), config->st_gid);
    }
    mode = lockFileMode(config->st_mode);
    if (fstat(fd, &st) != 0 || st.st_gid != config->st_gid) mode &= ~mode_t{0070};
  }
  if ((st.st_mode & 07777) != mode) (void)fchmod(fd, mode);
}

// Opens (and makes, where the folder allows) the lock file `path` read-only,
// relative to its folder and never through a link of another user. -1 when
// there is no such file and none can be made.
Result<int> openLockFile(const std::string& path, const struct stat* config) {
  auto file = FindForWriting(path);
  if (!file) {
    if (file.error().Code() == std::errc::too_many_symbolic_link_levels)
      return std::unexpected(file.error());
    return -1;
  }
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  // Made for us alone; shapeLockFile opens it to those it may.
  int fd = openat(file->folder(), file->name().c_str(), flags | O_CREAT | O_EXCL, 0600);
  if (fd < 0) fd = openat(file->folder(), file->name().c_str(), flags);
  if (fd < 0) {
    // One we may not open (or a link) cannot be passed over: its holder would
    // go unseen.
    if (errno == EACCES || errno == EPERM || errno == ELOOP)
      return std::unexpected(SystemError("open " + file->path(), errno));
    return -1;
  }
  shapeLockFile(fd, config);
  return fd;
}

// Opens the configuration itself to lock it, when othersCannotLock allows or
// `onlyLock` says nothing else holds the instances apart (no lock file could
// be made): two programs on one configuration would write the same files,
// which is worse than a user who may keep them out. -1 when it does not, or
// there is no such file.
int openConfigToLock(const FileInFolder& config, bool onlyLock) {
  const int fd = openat(config.folder(), config.name().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (!onlyLock && !othersCannotLock(st.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

// Takes the lock on `fd`. EWOULDBLOCK: another process holds it.
Result<void> lockOrName(int fd, const std::string& configPath) {
  // The holder may end between the refusal and the look-up: then try again.
  for (int attempt = 0;; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK) return {};  // no locking on this file system
    if (long pid = lockHolder(fd); pid > 0 || attempt == 20) {
      std::string holder = pid > 0 ? fmt::format(" (pid {})", pid) : "";
      return Fail("cutledger is already running with {}{}", configPath, holder);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept {
  fds_[0] = std::exchange(other.fds_[0], -1);
  fds_[1] = std::exchange(other.fds_[1], -1);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    fds_[0] = std::exchange(other.fds_[0], -1);
    fds_[1] = std::exchange(other.fds_[1], -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  for (int& fd : fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

Result<InstanceLock> LockInstance(const std::string& configPath) {
  auto config = FindForWriting(configPath);
  if (!config) {
    if (config.error().Code() == std::errc::too_many_symbolic_link_levels)
      return std::unexpected(config.error());
    return InstanceLock{};  // no folder: nothing can be written there
  }
  struct stat st;
  const bool exists =
      fstatat(config->folder(), config->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode);
  InstanceLock lock;
  // The lock file beside the configuration outlives every save (a save may
  // replace the configuration with a new file, whose lock a later start would
  // not meet); the configuration itself, where no user beyond its owner and
  // group could take it, is what a start that cannot make the lock file (a
  // service in a folder it may not write) shares with the others.
  auto fd = openLockFile(config->path() + ".lock", exists ? &st : nullptr);
  if (!fd) return std::unexpected(fd.error());
  lock.fds_[0] = *fd;
  lock.fds_[1] = exists ? openConfigToLock(*config, *fd < 0) : -1;
  for (int held : lock.fds_) {
    if (held < 0) continue;
    if (auto taken = lockOrName(held, configPath); !taken) return std::unexpected(taken.error());
  }
  return lock;
}

}  // namespace cutledger
