// One running program per configuration: a second lock on the same file is
// refused with the holder's process id, whichever path names the file.

#include "instance_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "files.h"
#include "test_util.h"

namespace cutledger {
namespace {

namespace fs = std::filesystem;
using testing::RunUnprivileged;
using testing::TempDir;

std::string refusal(const std::string& path) {
  return fmt::format("cutledger is already running with {} (pid {})", path, getpid());
}

TEST(InstanceLock, SecondLockIsRefusedUntilTheFirstEnds) {
  TempDir dir;
  const std::string config = dir / "config.json";
  std::ofstream(config) << "{}";
  {
    auto first = LockInstance(config);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->held());
    auto second = LockInstance(config);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, refusal(config));
  }
  auto again = LockInstance(config);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->held());
}

TEST(InstanceLock, ALinkAndItsTargetShareTheLock) {
  TempDir dir;
  fs::create_directory(dir / "etc");
  std::ofstream(dir / "etc/config.json") << "{}";
  fs::create_symlink("etc/config.json", dir / "link.json");
  auto first = LockInstance(dir / "link.json");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(fs::exists(dir / "etc/config.json.lock"));
  auto second = LockInstance(dir / "etc/config.json");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, refusal(dir / "etc/config.json"));
}

// The lock file is made beside the configuration: a link planted there by
// another user is refused by name, never followed to create or open the file
// it points to.
TEST(InstanceLock, AnotherUsersLinkForTheLockFileIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
  TempDir dir;
  const std::string config = dir / "config.json";
  std::ofstream(config) << "{}";
  chmod(dir.path().c_str(), 01777);
  fs::create_symlink(dir / "cron-job", config + ".lock");
  ASSERT_EQ(lchown((config + ".lock").c_str(), 65534, 65534), 0);
  auto lock = LockInstance(config);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message,
            config + ".lock is a symbolic link of another user (uid 65534): not followed");
  EXPECT_FALSE(fs::exists(dir / "cron-job"));
}

TEST(InstanceLock, BeforeTheWizardTheFileNeedNotExist) {
  TempDir dir;
  auto first = LockInstance(dir / "new.json");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->held());
  EXPECT_FALSE(LockInstance(dir / "new.json"));
  // A folder that does not exist: nothing can be written there, nothing to guard.
  auto missing = LockInstance(dir / "missing/config.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->held());
}

// An admin-managed folder with a configuration the user may write: the lock
// file cannot be made, so the configuration itself carries the lock (saves
// rewrite it in place there, so it stays the same file).
TEST(InstanceLock, ALockedFolderLocksTheFileItself) {
  TempDir dir(TempDir::Reach::kAnyUser);
  const std::string config = dir / "etc/config.json";
  fs::create_directory(dir / "etc");
  std::ofstream(config) << "{}";
  chmod(config.c_str(), 0666);
  chmod((dir / "etc").c_str(), 0555);
  std::string got = RunUnprivileged([&] {
    auto first = LockInstance(config);
    if (!first || !first->held()) return std::string("first not held");
    auto second = LockInstance(config);
    return second ? std::string("second taken") : second.error().message;
  });
  EXPECT_TRUE(got.starts_with("cutledger is already running with " + config + " (pid ")) << got;
  EXPECT_FALSE(fs::exists(config + ".lock"));
  chmod((dir / "etc").c_str(), 0755);
}

// A child process as another user that runs `fn` and keeps what it opened
// until the object ends.
class HeldAs {
 public:
  HeldAs(uid_t uid, gid_t gid, const std::function<std::string()>& fn) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) ADD_FAILURE() << "pipe failed";
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
      const std::string said = fn();
      if (write(up[1], said.data(), said.size()) < 0) _exit(3);
      close(up[1]);
      char end;
      (void)!read(down[0], &end, 1);  // until the parent closes its end
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    toChild_ = down[1];
    char buf[512];
    for (ssize_t n; (n = read(up[0], buf, sizeof buf)) > 0;) said_.append(buf, size_t(n));
    close(up[0]);
  }
  ~HeldAs() {
    close(toChild_);
    waitpid(pid_, nullptr, 0);
  }
  HeldAs(const HeldAs&) = delete;
  HeldAs& operator=(const HeldAs&) = delete;
  /// What `fn` returned.
  const std::string& said() const { return said_; }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  std::string said_;
};

// A start as user nobody (as the service runs) that holds what LockInstance
// gave it until the object ends: said() is "held", or the refusal.
class StartAsNobody : public HeldAs {
 public:
  explicit StartAsNobody(const std::string& config)
      : HeldAs(65534, 65534, [&config] {
          static InstanceLock kept;  // the child's own, until it exits
          auto lock = LockInstance(config);
          if (!lock) return lock.error().message;
          if (!lock->held()) return std::string("none");
          kept = std::move(*lock);
          return std::string("held");
        }) {}
};

// The service runs as its own user with the configuration's folder read-only,
// a root terminal on the same file can write there: whichever starts first,
// and also after the first one has saved the file anew (a new file in its
// place), the second is refused.
// A configuration "{}" in a folder etc/ of a scratch folder any user may
// reach, and how a second start on it is refused.
struct etcConfig {
  TempDir dir{TempDir::Reach::kAnyUser};
  std::string path = dir / "etc/config.json";
  std::string refused = "cutledger is already running with " + path + " (pid ";
  etcConfig() {
    fs::create_directory(dir / "etc");
    std::ofstream(path) << "{}";
  }
};

TEST(InstanceLock, TwoUsersOnAReadOnlyFolderMeet) {
  if (geteuid() != 0) GTEST_SKIP() << "starting as another user needs root";
  etcConfig etc;
  const std::string& config = etc.path;
  const std::string& refused = etc.refused;
  chmod(config.c_str(), 0666);  // the service may even rewrite it in place
  {
    StartAsNobody service(config);
    ASSERT_EQ(service.said(), "held");
    auto root = LockInstance(config);
    ASSERT_FALSE(root);
    EXPECT_TRUE(root.error().message.starts_with(refused)) << root.error().message;
  }
  fs::remove(config + ".lock");
  for (bool saved : {false, true}) {
    auto root = LockInstance(config);
    ASSERT_TRUE(root && root->held());
    if (saved) {
      ASSERT_TRUE(WriteFileAtomic(config, "{\"saved\": 1}"));
    }
    StartAsNobody service(config);
    EXPECT_TRUE(service.said().starts_with(refused)) << "saved " << saved << ": " << service.said();
  }
}

// Whether another open file of `path` can take the lock now: false while a
// lock of ours holds it.
bool lockableElsewhere(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return taken;
}

// The lock file opens to those trusted with the configuration and nobody
// else: its owner and group (root hands it to the configuration's owner), the
// group only where the group may read the configuration, other users only
// where they may write it. The configuration itself is locked unless other
// users may only read it. A lock file that an older start left open to
// everyone is narrowed.
TEST(InstanceLock, TheLockFileOpensOnlyToThoseTrustedWithTheConfiguration) {
  struct Case {
    const char* name;
    int config;   // its mode; -1: no file yet
    int oldLock;  // the mode of a lock file left before; -1: none
    mode_t want;
    bool configLocked;
  } cases[] = {
      {"no configuration yet", -1, -1, 0600, false},
      {"read by everyone", 0644, -1, 0640, false},
      {"the owner's alone", 0600, -1, 0600, true},
      {"read by its group", 0640, -1, 0640, true},
      {"written by its group", 0660, -1, 0640, true},
      {"written by everyone", 0666, -1, 0644, true},
      {"an old lock file open to everyone", 0600, 0644, 0600, true},
      {"an old lock file closed to the group", 0640, 0600, 0640, true},
  };
  const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
  const gid_t group = geteuid() == 0 ? 65534 : getegid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string config = dir / "config.json";
    if (c.config >= 0) {
      std::ofstream(config) << "{}";
      ASSERT_EQ(chmod(config.c_str(), static_cast<mode_t>(c.config)), 0);
      ASSERT_EQ(chown(config.c_str(), owner, group), 0);
    }
    if (c.oldLock >= 0) {
      std::ofstream(config + ".lock") << "";
      ASSERT_EQ(chmod((config + ".lock").c_str(), static_cast<mode_t>(c.oldLock)), 0);
    }
    auto lock = LockInstance(config);
    ASSERT_TRUE(lock) << lock.error().message;
    struct stat st;
    ASSERT_EQ(stat((config + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    if (c.config >= 0) {
      EXPECT_EQ(st.st_uid, owner);
      EXPECT_EQ(st.st_gid, group);
      EXPECT_EQ(!lockableElsewhere(config), c.configLocked);
    }
    EXPECT_FALSE(lockableElsewhere(config + ".lock"));
  }
}

// Another user who takes what they can open (flock -x config.json) keeps the
// program out only where they may write the configuration anyway.
TEST(InstanceLock, AUserWhoMayOnlyReadTheConfigurationCannotKeepItOut) {
  if (geteuid() != 0) GTEST_SKIP() << "starting as another user needs root";
  struct Case {
    const char* name;
    mode_t config;
    bool lockFileBefore;  // an earlier start left the lock file
    const char* intruder;
    bool refused;
  } cases[] = {
      {"readable by everyone", 0644, false, "locked config.json; cannot open config.json.lock",
       false},
      {"readable by everyone, lock file made", 0644, true,
       "locked config.json; cannot open config.json.lock", false},
      {"closed to others", 0640, true, "cannot open config.json; cannot open config.json.lock",
       false},
      {"writable by everyone", 0666, true, "locked config.json; locked config.json.lock", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(TempDir::Reach::kAnyUser);
    const std::string config = dir / "config.json";
    std::ofstream(config) << "{}";
    ASSERT_EQ(chmod(config.c_str(), c.config), 0);
    if (c.lockFileBefore) {
      ASSERT_TRUE(LockInstance(config));
    }
    HeldAs intruder(65533, 65533, [&] {
      std::string said;
      for (const std::string name : {"config.json", "config.json.lock"}) {
        if (!said.empty()) said += "; ";
        const int fd = open((dir / name).c_str(), O_RDONLY);  // kept open until the child ends
        said += fd < 0                              ? "cannot open " + name
                : flock(fd, LOCK_EX | LOCK_NB) == 0 ? "locked " + name
                                                    : "could not lock " + name;
      }
      return said;
    });
    EXPECT_EQ(intruder.said(), c.intruder);
    auto lock = LockInstance(config);
    EXPECT_EQ(!lock, c.refused) << (lock ? "taken" : lock.error().message);
  }
}

// As the package installs it: the configuration belongs to root and the
// service's group (0640) in a folder only root may write. The service (here
// nobody, whose group the file has) can make no lock file; it and a root
// terminal meet whichever starts first, also after the terminal has saved
// the file anew, and the save leaves the file to the service's group.
TEST(InstanceLock, TheServicesGroupAndARootTerminalMeet) {
  if (geteuid() != 0) GTEST_SKIP() << "starting as another user needs root";
  etcConfig etc;
  const std::string& config = etc.path;
  const std::string& refused = etc.refused;
  ASSERT_EQ(chown(config.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(config.c_str(), 0640), 0);
  {
    StartAsNobody service(config);
    ASSERT_EQ(service.said(), "held");
    EXPECT_FALSE(fs::exists(config + ".lock"));
    auto root = LockInstance(config);
    ASSERT_FALSE(root);
    EXPECT_TRUE(root.error().message.starts_with(refused)) << root.error().message;
  }
  fs::remove(config + ".lock");
  {
    auto root = LockInstance(config);
    ASSERT_TRUE(root && root->held());
    ASSERT_TRUE(WriteFileAtomic(config, "{\"saved\": 1}"));
    StartAsNobody service(config);
    EXPECT_TRUE(service.said().starts_with(refused)) << service.said();
  }
  struct stat st;
  ASSERT_EQ(stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, 65534u);
  StartAsNobody service(config);
  EXPECT_EQ(service.said(), "held");
}

}  // namespace
}  // namespace cutledger
