#include "stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "files.h"
#include "stats_json.h"

namespace cutledger {
namespace {

using namespace std::chrono;

// current.json.tmp has one fixed name, so concurrent current-file saves (the
// periodic save and the final save on the signal thread) must not interleave.
std::mutex currentFileMu;

double seconds(Duration d) {
  auto whole = d.count() / 1'000'000'000;
  auto rest = d.count() % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

Result<void> writeAllAndSync(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error{ErrnoText(errno)});
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) return std::unexpected(Error{ErrnoText(errno)});
  return {};
}

// Writes `data` to the file at `path`, opened with `extraFlags`; a failed
// open leaves its errno in `openErr`.
Result<void> writeFile(const std::string& path, std::string_view data, int extraFlags,
                       int& openErr) {
  openErr = 0;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extraFlags, 0644);
  if (fd < 0) {
    openErr = errno;
    return std::unexpected(SystemError("open " + path, openErr));
  }
  auto r = writeAllAndSync(fd, data);
  if (close(fd) != 0 && r) r = std::unexpected(SystemError("close " + path, errno));
  if (!r) return FailWrap("write " + path, r.error());
  return {};
}

}  // namespace

void prepareForExport(Stats& stats) {
  for (auto& cam : stats.Cameras) {
    cam.OnAirSeconds = seconds(cam.OnAirDuration);
    cam.OnAirFormatted = formatDuration(cam.OnAirDuration);
  }
  stats.AvgBetweenSec = seconds(stats.AvgBetween);
  stats.AvgFormatted = formatDuration(stats.AvgBetween);
  stats.SavedAt = FormatRFC3339(system_clock::now());
}

Result<std::string> SaveStats(const std::string& outputDir, Stats stats) {
  if (auto r = MakeDirs(outputDir, 0755); !r) return FailWrap("creating output dir", r.error());
  prepareForExport(stats);
  const std::string stamp = FileStamp(system_clock::now(), 'T');
  const std::string data = EncodeStats(stats, true);
  // A second save within the same second (a reset's save, then "s") must not
  // replace the figures saved just before: it gets a numbered name instead.
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? fmt::format("stats_{}.json", stamp)
                              : fmt::format("stats_{}_{}.json", stamp, n);
    std::string path = JoinPath(outputDir, name);
    int openErr = 0;
    auto r = writeFile(path, data, O_EXCL, openErr);
    if (r) return path;
    if (openErr != EEXIST || n >= 1000) return FailWrap("writing stats file", r.error());
  }
}

Result<std::string> SaveCurrentStats(const std::string& outputDir, Stats stats) {
  if (auto r = MakeDirs(outputDir, 0755); !r) return FailWrap("creating output dir", r.error());
  prepareForExport(stats);
  const std::string data = EncodeStats(stats, true);
  const std::string path = JoinPath(outputDir, "current.json");
  const std::string tmp = path + ".tmp";
  std::lock_guard lock(currentFileMu);
  int openErr = 0;
  if (auto r = writeFile(tmp, data, O_TRUNC, openErr); !r) {
    return FailWrap("writing stats file", r.error());
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return FailWrap("replacing stats file", SystemError("rename " + tmp + " " + path, errno));
  }
  return path;
}

}  // namespace cutledger
