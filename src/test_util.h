#pragma once
// Helpers shared by the unit tests.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cutledger::testing {

/// A fresh, empty folder for the running test, removed again at its end.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::path(CUTLEDGER_TEST_TMP) /
            (std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// The path of a recorded fixture under tests/fixtures ("" for the folder
/// itself). A missing one fails the running test with its path, so a test
/// never goes on to crash on data that is not there.
inline std::string FixturePath(const std::string& relative = "") {
  std::filesystem::path path = std::filesystem::path(CUTLEDGER_FIXTURES_DIR) / relative;
  if (!std::filesystem::exists(path)) ADD_FAILURE() << "missing fixture: " << path.string();
  return path.string();
}

/// The fixtures folder, checked to hold the recorded switcher dumps.
inline std::string DumpFixtures() {
  FixturePath("atem/dumps");
  return CUTLEDGER_FIXTURES_DIR;
}

/// Runs `fn` in a child process that file permissions apply to (as user and
/// group nobody when the tests run as root, who may write anywhere) and
/// returns the text `fn` returned.
inline std::string RunUnprivileged(const std::function<std::string()>& fn) {
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return "";
  }
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(2);
    }
    std::string text = fn();
    for (std::string_view rest = text; !rest.empty();) {
      ssize_t n = write(out[1], rest.data(), rest.size());
      if (n <= 0) _exit(3);
      rest.remove_prefix(static_cast<size_t>(n));
    }
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << "unprivileged child failed: " << status;
  return text;
}

/// Statistics files (stats_*.json) in a folder.
inline std::vector<std::string> StatsFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("stats_")) out.push_back(entry.path().string());
  }
  return out;
}

}  // namespace cutledger::testing
