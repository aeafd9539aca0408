// Replacing files: where the folder allows it the file is replaced whole by a
// rename; where only the file itself is writable it is rewritten in place;
// crashed saves never pile up temporary files.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "files.h"
#include "test_util.h"

namespace cutledger {
namespace {

namespace fs = std::filesystem;
using testing::FileSizeLimit;
using testing::RunUnprivileged;
using testing::TempDir;

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    out.insert(entry.path().filename().string());
  return out;
}

// Saves by a user the permissions apply to, in folders managed by root.
TEST(WriteFileAtomic, FolderPermissionCases) {
  struct Case {
    const char* name;
    mode_t folder;
    int file;           // mode of a file owned by root; -1: no file
    bool leftover;      // a temporary file of root's crashed save beside it
    const char* error;  // "" for success; "%s" stands for the file's path
  } cases[] = {
      {"writable file in a locked folder", 0555, 0666, false, ""},
      {"writable file and a leftover in a locked folder", 0555, 0666, true, ""},
      {"writable file of root in a sticky folder", 01777, 0666, false, ""},
      {"writable file and a leftover of root in a sticky folder", 01777, 0666, true, ""},
      {"file of root in an open folder", 0777, 0644, false, ""},
      {"read-only file in a locked folder", 0555, 0644, false, "open %s: Permission denied"},
      {"no file in a locked folder", 0555, -1, false, "open %s: Permission denied"},
  };
  TempDir dir(TempDir::Reach::kAnyUser);
  for (const auto& c : cases) {
    const std::string folder = dir / c.name;
    const std::string path = folder + "/config.json";
    fs::create_directory(folder);
    if (c.file >= 0) {
      writeText(path, "old");
      chmod(path.c_str(), static_cast<mode_t>(c.file));
    }
    if (c.leftover) writeText(path + ".tmp", "half");
    chmod(folder.c_str(), c.folder);
    std::string got = RunUnprivileged([&] {
      auto r = WriteFileAtomic(path, "new content");
      return r ? std::string() : r.error().message;
    });
    std::string want = c.error;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(got, want) << c.name;
    if (want.empty()) {
      EXPECT_EQ(ReadFile(path).value_or(""), "new content") << c.name;
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.file)) << c.name << ": permissions kept";
    }
    std::set<std::string> left;
    if (c.file >= 0) left.insert("config.json");
    // Root's leftover is not nobody's to remove (run as another user, the
    // tests own it and only a locked folder keeps it).
    if (c.leftover && (c.folder == 0555 || geteuid() == 0)) left.insert("config.json.tmp");
    EXPECT_EQ(names(folder), left) << c.name;
    chmod(folder.c_str(), 0755);
  }
}

// Bits that must go (a password in the file) are gone before the data is
// written, whether the file is replaced or rewritten in place; a file whose
// bits cannot be changed is not written at all.
TEST(WriteFileAtomic, DroppedBitsGoBeforeTheData) {
  struct Case {
    const char* name;
    mode_t folder;
    mode_t file;
    bool ownFile;       // the writer owns the file (else root does)
    const char* error;  // "" for success; "%s" stands for the file's path
  } cases[] = {
      {"replaced in an open folder", 0777, 0644, true, ""},
      {"rewritten in place in a locked folder", 0555, 0664, true, ""},
      {"another user's file in a locked folder", 0555, 0666, false,
       "chmod %s: Operation not permitted"},
  };
  TempDir dir(TempDir::Reach::kAnyUser);
  for (const auto& c : cases) {
    if (!c.ownFile && geteuid() != 0) continue;  // only root can make one
    const std::string folder = dir / c.name;
    const std::string path = folder + "/config.json";
    fs::create_directory(folder);
    writeText(path, "old");
    chmod(path.c_str(), c.file);
    if (c.ownFile && geteuid() == 0) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    chmod(folder.c_str(), c.folder);
    std::string got = RunUnprivileged([&] {
      auto r = WriteFileAtomic(path, "secret", 0600, nullptr, keptAccess::kSecret);
      return r ? std::string() : r.error().message;
    });
    std::string want = c.error;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(got, want) << c.name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, want.empty() ? c.file & 0700 : c.file) << c.name;
    EXPECT_EQ(ReadFile(path).value_or(""), want.empty() ? "secret" : "old") << c.name;
    chmod(folder.c_str(), 0755);
  }
}

// The replacement is a new file, yet it keeps the old one's owner, group and
// bits: a configuration given to a service's group (0640 root:service) stays
// readable by the service after root's terminal saved it. A password closes
// the file to other users; where they could read it, to its group too.
TEST(WriteFileAtomic, TheReplacementKeepsOwnerGroupAndBits) {
  struct Case {
    const char* name;
    mode_t before;
    keptAccess access;
    mode_t want;
  } cases[] = {
      {"0644", 0644, keptAccess::kAll, 0644},
      {"0640", 0640, keptAccess::kAll, 0640},
      {"0600", 0600, keptAccess::kAll, 0600},
      {"0644 with a password", 0644, keptAccess::kSecret, 0600},
      {"0664 with a password", 0664, keptAccess::kSecret, 0600},
      {"0604 with a password", 0604, keptAccess::kSecret, 0600},
      {"0640 with a password", 0640, keptAccess::kSecret, 0640},
      {"0660 with a password", 0660, keptAccess::kSecret, 0660},
      {"0600 with a password", 0600, keptAccess::kSecret, 0600},
  };
  // Root hands the file to another user and group, as the package does with
  // the service's group; anyone else can only give it their own group.
  const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
  const gid_t group = geteuid() == 0 ? 65534 : getegid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "config.json";
    writeText(path, "old");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, owner, group), 0);
    ASSERT_EQ(fchmod(fd, c.before), 0);
    close(fd);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_TRUE(WriteFileAtomic(path, "new", 0644, nullptr, c.access));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before.st_ino) << "replaced, not rewritten";
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(ReadFile(path).value_or(""), "new");
  }
}

// A user who may replace another user's file (their folder) but not give the
// replacement its owner or group makes it theirs: the bits its group had then
// go down to those of other users, so that the writer's group gains nothing.
TEST(WriteFileAtomic, AReplacementOfAnotherUsersFileOpensToNoOtherGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  struct Case {
    mode_t before;
    mode_t want;
  } cases[] = {{0640, 0600}, {0664, 0644}, {0666, 0666}, {0600, 0600}};
  TempDir dir(TempDir::Reach::kAnyUser);
  chmod(dir.path().c_str(), 0777);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:o}", c.before));
    const std::string path = dir / "config.json";
    writeText(path, "old");
    chmod(path.c_str(), c.before);
    std::string got = RunUnprivileged([&] {
      auto r = WriteFileAtomic(path, "new");
      return r ? std::string() : r.error().message;
    });
    EXPECT_EQ(got, "");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    fs::remove(path);
  }
}

TEST(WriteFileAtomic, LeftoverOfACrashedSaveIsRemovedAndOtherFilesStay) {
  TempDir dir;
  writeText(dir / "c.json.tmp", std::string(5000, 'x'));
  writeText(dir / "c.json.bak", "mine");
  writeText(dir / "other.json.tmp", "someone else's");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WriteFileAtomic(dir / "c.json", "{}"));
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"c.json", "c.json.bak", "other.json.tmp"}));
  EXPECT_EQ(ReadFile(dir / "c.json").value_or(""), "{}");
  EXPECT_EQ(ReadFile(dir / "c.json.bak").value_or(""), "mine");
  // A leftover name that points elsewhere is removed, never written through.
  fs::create_symlink("c.json.bak", dir / "c.json.tmp");
  ASSERT_TRUE(WriteFileAtomic(dir / "c.json", "{\"a\": 1}"));
  EXPECT_EQ(ReadFile(dir / "c.json.bak").value_or(""), "mine");
  EXPECT_EQ(ReadFile(dir / "c.json").value_or(""), "{\"a\": 1}");
  EXPECT_FALSE(fs::is_symlink(dir / "c.json"));
}

// A link in the place of a saved file: one that another user planted in a
// folder they may write (an output folder under /tmp) is never written
// through, and the error names it; the running user's own link is followed
// and stays a link.
TEST(WriteFileAtomic, OnlyTheUsersOwnLinksAreFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
  TempDir dir;
  const std::string shared = dir / "stats", victim = dir / "shadow";
  fs::create_directory(shared);
  chmod(shared.c_str(), 01777);
  writeText(victim, "root:secret");
  chmod(victim.c_str(), 0600);
  fs::create_directories(dir / "dotfiles");
  writeText(dir / "dotfiles/config.json", "old");
  struct Case {
    const char* name;
    std::string link;
    uid_t owner;
    std::string target;  // what the link points to
    const char* error;   // "%s" stands for the link's path; "" when followed
  } cases[] = {
      {"another user's link to a file of root", shared + "/current.json", 65534, victim,
       "%s is a symbolic link of another user (uid 65534): not followed"},
      {"another user's link to a missing file", shared + "/current.json", 65534, dir / "new",
       "%s is a symbolic link of another user (uid 65534): not followed"},
      {"a link of another user's link", shared + "/current.json", 0, shared + "/planted.json",
       "%s is a symbolic link of another user (uid 65534): not followed"},
      {"the user's own link", dir / "config.json", 0, dir / "dotfiles/config.json", ""},
  };
  fs::create_symlink(victim, shared + "/planted.json");
  lchown((shared + "/planted.json").c_str(), 65534, 65534);
  for (const auto& c : cases) {
    fs::remove(c.link);
    fs::create_symlink(c.target, c.link);
    ASSERT_EQ(lchown(c.link.c_str(), c.owner, c.owner), 0);
    auto r = WriteFileAtomic(c.link, "new");
    std::string want = c.error;
    if (auto at = want.find("%s"); at != std::string::npos) {
      want.replace(at, 2, c.owner == 0 ? c.target : c.link);
    }
    EXPECT_EQ(r ? "" : r.error().message, want) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().Code(), std::errc::too_many_symbolic_link_levels) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.name;
    EXPECT_EQ(ReadFile(victim).value_or(""), "root:secret") << c.name;
    EXPECT_FALSE(fs::exists(dir / "new")) << c.name;
    if (want.empty()) {
      EXPECT_EQ(ReadFile(c.target).value_or(""), "new") << c.name;
    }
  }
  EXPECT_EQ(names(shared), (std::set<std::string>{"current.json", "planted.json"}));
}

// A process killed at any moment of a save leaves the file whole (old or new
// bytes, never a mix) and at most the one temporary file.
TEST(WriteFileAtomic, KilledSavesLeaveTheFileWholeAndNoPile) {
  TempDir dir;
  const std::string path = dir / "c.json";
  const std::string small = "{\"n\": 1}", large = "{\"n\": \"" + std::string(200000, 'y') + "\"}";
  ASSERT_TRUE(WriteFileAtomic(path, small));
  for (int round = 0; round < 30; ++round) {
    pid_t child = fork();
    if (child == 0) {
      for (int i = 0;; ++i) (void)WriteFileAtomic(path, i % 2 ? small : large);
    }
    usleep(static_cast<useconds_t>(1000 + (round * 7919) % 20000));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::string text = ReadFile(path).value_or("");
    EXPECT_TRUE(text == small || text == large)
        << "round " << round << ": " << text.size() << " bytes";
    for (const auto& name : names(dir.path())) {
      EXPECT_TRUE(name == "c.json" || name == "c.json.tmp") << "round " << round << ": " << name;
    }
  }
}

// A writer blocked on a slow reader and interrupted again and again by a
// signal gets short counts and EINTR from the kernel: every byte still
// arrives, once and in order.
TEST(Files, ShortAndInterruptedWritesGoOn) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  struct sigaction wake = {};
  struct sigaction old = {};
  wake.sa_handler = [](int) {};  // no SA_RESTART: the write is interrupted
  sigaction(SIGUSR2, &wake, &old);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
  });
  std::atomic<bool> done{false};
  const pthread_t writer = pthread_self();
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(writer, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto r = WriteAll(fds[1], data, "the pipe");
  done = true;
  interrupter.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  sigaction(SIGUSR2, &old, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes arrived";
}

TEST(Files, FullDiskNamesTheFileAndKeepsTheCode) {
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  auto r = WriteAll(fd, "figures", "/dev/full");
  close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write /dev/full: No space left on device");
  EXPECT_EQ(r.error().Code(), std::errc::no_space_on_device);
}

// A file that must not replace another: a taken name is told by its code.
TEST(Files, NewFileNeverReplacesAndTellsWhyByCode) {
  TempDir dir;
  writeText(dir / "taken.json", "earlier");
  struct Case {
    const char* name;
    std::string path;
    std::errc code;     // {} for success
    const char* error;  // "%s" stands for the path
  } cases[] = {
      {"a free name", dir / "new.json", {}, ""},
      {"a taken name", dir / "taken.json", std::errc::file_exists, "open %s: File exists"},
      {"a missing folder", dir / "none/new.json", std::errc::no_such_file_or_directory,
       "open %s: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = WriteNewFile(c.path, "figures");
    std::string want = c.error;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, c.path);
    EXPECT_EQ(r ? "" : r.error().message, want) << c.name;
    if (r) {
      EXPECT_EQ(ReadFile(c.path).value_or(""), "figures") << c.name;
    } else {
      EXPECT_EQ(r.error().Code(), c.code) << c.name;
    }
  }
  EXPECT_EQ(ReadFile(dir / "taken.json").value_or(""), "earlier");
  // The descriptor form leaves the writing to the caller, as the cut log does.
  auto fd = CreateExclusive(dir / "taken.json", O_APPEND);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Code(), std::errc::file_exists);
}

// A write stopped part of the way (the disk or the file size limit is
// reached) never leaves a file that passes for a saved one: a new file is
// removed again, a replaced one keeps its old bytes, and no temporary file
// stays behind.
TEST(Files, AWriteStoppedHalfWayLeavesNoHalfFile) {
  TempDir dir;
  writeText(dir / "old.json", "old figures");
  const std::string large(10000, 'x');
  struct Case {
    const char* name;
    std::string path;
    std::function<Result<void>(const std::string&)> write;
    std::set<std::string> left;
  } cases[] = {
      {"a new file",
       dir / "new.json",
       [&](const std::string& p) { return WriteNewFile(p, large); },
       {"old.json"}},
      {"a replaced file",
       dir / "old.json",
       [&](const std::string& p) { return WriteFileAtomic(p, large); },
       {"old.json"}},
  };
  for (const auto& c : cases) {
    Result<void> r;
    {
      FileSizeLimit limit(4096);
      r = c.write(c.path);
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code(), std::errc::file_too_large) << c.name << ": " << r.error().message;
    EXPECT_EQ(names(dir.path()), c.left) << c.name;
    EXPECT_EQ(ReadFile(dir / "old.json").value_or(""), "old figures") << c.name;
  }
}

}  // namespace
}  // namespace cutledger
