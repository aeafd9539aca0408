#include "files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace cutledger {
namespace {

std::unexpected<Error> failOp(std::string_view op, const std::string& path, int err) {
  return std::unexpected(SystemError(fmt::format("{} {}", op, path), err));
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

mode_t currentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Writes `data` over the file itself: the fallback when no temporary file can
// be made beside it. The old bytes are overwritten first and the rest cut off
// afterwards, so that a full disk fails before the old content is gone.
Result<void> writeInPlace(const FileInFolder& file, std::string_view data, mode_t mode) {
  const std::string& target = file.path();
  int fd =
      openat(file.folder(), file.name().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return failOp("open", target, errno);
  // An existing file keeps its bits unless some must go (see WriteFileAtomic).
  Result<void> r;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    r = failOp("stat", target, errno);
  } else if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) {
    r = failOp("chmod", target, errno);
  }
  if (r) r = WriteAll(fd, data, target);
  if (r && ftruncate(fd, static_cast<off_t>(data.size())) != 0)
    r = failOp("truncate", target, errno);
  if (r && fsync(fd) != 0) r = failOp("sync", target, errno);
  if (close(fd) != 0 && r) r = failOp("close", target, errno);
  return r;
}

// Folder permissions, a sticky folder or a read-only mount: the file itself
// may still be writable.
bool cannotCreateBeside(int err) { return err == EACCES || err == EPERM || err == EROFS; }

}  // namespace

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failOp("write", path, n < 0 ? errno : ENOSPC);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> WriteAllAndSync(int fd, std::string_view data, const std::string& path) {
  if (auto r = WriteAll(fd, data, path); !r) return r;
  if (fsync(fd) != 0) return failOp("sync", path, errno);
  return {};
}

Result<int> CreateExclusive(const std::string& path, int flags, unsigned mode) {
  // O_EXCL alone already refuses a link in the name's place; O_NOFOLLOW says so.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | flags,
                      static_cast<mode_t>(mode));
  if (fd < 0) return failOp("open", path, errno);
  return fd;
}

Result<void> WriteNewFile(const std::string& path, std::string_view data, unsigned mode) {
  auto fd = CreateExclusive(path, 0, mode);
  if (!fd) return std::unexpected(fd.error());
  auto r = WriteAllAndSync(*fd, data, path);
  if (close(*fd) != 0 && r) r = failOp("close", path, errno);
  if (!r) {
    unlink(path.c_str());  // a half-written file would pass for a saved one
    return r;
  }
  (void)SyncFolder(dirOf(path));  // the file is complete either way
  return {};
}

FileInFolder::FileInFolder(FileInFolder&& other) noexcept
    : folder_(other.folder_), name_(std::move(other.name_)), path_(std::move(other.path_)) {
  other.folder_ = -1;
}

FileInFolder::~FileInFolder() {
  if (folder_ >= 0) close(folder_);
}

Result<FileInFolder> FindForWriting(const std::string& path) {
  std::string current = path;
  for (int depth = 0; depth < 40; ++depth) {
    const std::string folder = dirOf(current);
    const auto slash = current.rfind('/');
    std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
    const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failOp("open", current, errno);  // named as the file it was for
    FileInFolder file(fd, std::move(name), current);
    struct stat st;
    if (fstatat(fd, file.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      return file;
    }
    if (st.st_uid != geteuid()) {
      return std::unexpected(Error(fmt::format("{} is a symbolic link of another user (uid {}): "
                                               "not followed",
                                               current, st.st_uid),
                                   ELOOP));
    }
    char buf[PATH_MAX];
    const ssize_t n = readlinkat(fd, file.name().c_str(), buf, sizeof buf - 1);
    if (n < 0) return failOp("readlink", current, errno);
    std::string target(buf, static_cast<size_t>(n));
    current = target.starts_with('/') ? target : JoinPath(folder, target);
  }
  return failOp("open", path, ELOOP);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failOp("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return failOp("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                             atomicStep* failedAt, keptAccess access) {
  if (failedAt) *failedAt = atomicStep::kWrite;
  auto found = FindForWriting(path);
  if (!found) return std::unexpected(found.error());
  const FileInFolder& file = *found;
  const int folder = file.folder();
  const std::string& target = file.path();
  mode_t finalMode = static_cast<mode_t>(mode) & ~currentUmask();
  struct stat st;
  const bool exists = fstatat(folder, file.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists) finalMode = st.st_mode & 07777;
  if (access == keptAccess::kSecret)
    finalMode &= (finalMode & 0007) ? ~mode_t{0077} : ~mode_t{0007};

  // One fixed name per file: a save cut short by a crash leaves at most this
  // one file behind, which the next save of the same file removes. Created
  // anew each time, so that it can never be a link to some other file.
  const std::string tmp = file.name() + ".tmp";
  if (unlinkat(folder, tmp.c_str(), 0) != 0 && cannotCreateBeside(errno))
    return writeInPlace(file, data, finalMode);
  // Nobody but us until it has the old file's owner, group and bits.
  const int fd = openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        finalMode & 0700);
  if (fd < 0) {
    const int err = errno;
    if (cannotCreateBeside(err)) return writeInPlace(file, data, finalMode);
    return failOp("open", target, err);
  }

  auto fail = [&](Result<void> r) {
    close(fd);
    unlinkat(folder, tmp.c_str(), 0);
    return r;
  };
  // The replacement is a new file of ours: it takes the old one's owner and
  // group where we may give them (the file rewritten in place keeps them).
  mode_t newMode = finalMode;
  struct stat made;
  if (fstat(fd, &made) != 0) return fail(failOp("stat", target + ".tmp", errno));
  if (exists && (made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
      fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
    newMode = (newMode & ~mode_t{0070}) | ((newMode & 0007) << 3);
  }
  if (fchmod(fd, newMode) != 0) return fail(failOp("chmod", target + ".tmp", errno));
  // The data must be on disk before the rename makes it the file's content.
  if (auto r = WriteAllAndSync(fd, data, target); !r) return fail(r);
  if (close(fd) != 0) {
    int err = errno;
    unlinkat(folder, tmp.c_str(), 0);
    return failOp("close", target, err);
  }
  if (renameat(folder, tmp.c_str(), folder, file.name().c_str()) != 0) {
    int err = errno;
    unlinkat(folder, tmp.c_str(), 0);
    // A sticky folder keeps others from replacing a file they may still write.
    if (cannotCreateBeside(err)) return writeInPlace(file, data, finalMode);
    if (failedAt) *failedAt = atomicStep::kReplace;
    return failOp("rename", target, err);
  }
  (void)SyncFolder(dirOf(target));  // the file is complete either way
  return {};
}

Result<void> SyncFolder(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failOp("open", dir, errno);
  const int synced = fsync(fd);
  const int err = errno;
  close(fd);
  if (synced != 0) return failOp("sync", dir, err);
  return {};
}

Result<void> MakeDirs(const std::string& path, unsigned mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failOp("mkdir", path, ENOTDIR);
  }
  std::string parent = dirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return failOp("mkdir", path, err);
  }
  return {};
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  if (dir.empty()) {
    joined = std::string(name);
  } else if (name.empty()) {
    joined = std::string(dir);
  } else {
    joined = std::string(dir) + "/" + std::string(name);
  }
  if (joined.empty()) return "";
  const bool rooted = joined.starts_with('/');
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string part = joined.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool PathNotExist(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace cutledger
