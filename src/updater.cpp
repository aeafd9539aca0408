/*
 * Checks a release channel for a newer version and, when one is announced, downloads, verifies,
 * installs and restarts into it. checkForUpdate fetches version.json through httpGet, parses it
 * with parseVersionInfo and compares it with isNewer. doUpdate then fetches this processor's
 * release and its .minisig file, checks the signature and the version named in the trusted
 * comment, and hands the bytes to installExecutable, which writes a temporary file beside the
 * executable and renames it into place. restartSelf then execs the same path with the given argv.
 * libcurl's global setup and the executable's path are each computed once into function statics,
 * so the path must be read before the old file is renamed away.
 */
#include "updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "files.h"
#include "minisign.h"
#include "version.h"

namespace cutledger {
namespace {

// How long a request may take: the small files (version.json, the signature)
// get a fixed limit; the release download only gives up when it stalls.
struct RequestLimits {
  long totalMs = 0;      // 0: no limit on the whole request
  long stallSeconds = 0;  // 0: no stall check
  // Asks for a download progress line, which is shown only when standard error is a terminal.
  bool showProgress = false;
};
// A 10 000 ms limit on the whole request and no stall check.
constexpr RequestLimits kSmallFileLimits{.totalMs = 10'000};
// No total limit; the download stops after 30 seconds without progress, and it shows a progress
// line.
constexpr RequestLimits kDownloadLimits{.stallSeconds = 30, .showProgress = true};

struct Response {
  long status = 0;
  std::string body;
};

Result<void> initCurl() {
  // The static runs curl_global_init once, on the first call, and every later call gets that same
  // result, good or bad.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return Fail("initialising libcurl: {}", curl_easy_strerror(code));
  return {};
}

// A progress line on standard error while a terminal shows it; the line is
// erased when the transfer ends so only the usual messages stay on screen.
class ProgressLine {
 public:
  // isatty returns 1 only for a terminal, so a redirected standard error never receives escape
  // sequences.
  explicit ProgressLine(bool wanted) : shown_(wanted && isatty(STDERR_FILENO) == 1) {}
  ~ProgressLine() {
    // A carriage return followed by ESC [K returns to the start of the line and clears it.
    if (drawn_) std::fputs("\r\033[K", stderr);
  }
  bool shown() const { return shown_; }
  void Update(curl_off_t total, curl_off_t now) {
    const auto t = std::chrono::steady_clock::now();
    // Nothing is drawn before the first byte arrives. After that, redraws come at most every 200
    // ms, except that the final update, where now equals total, is always drawn.
    if (now == 0 || (drawn_ && t - last_ < std::chrono::milliseconds(200) && now != total)) return;
    last_ = t;
    drawn_ = true;
    const double mb = 1024.0 * 1024.0;
    if (total > 0) {
      // The percentage is an integer, rounded down; for example, 5 MB of 10 MB prints 50%.
      fmt::print(stderr, "\rDownloading: {:.1f} of {:.1f} MB ({}%)\033[K", now / mb, total / mb,
                 now * 100 / total);
    } else {
      fmt::print(stderr, "\rDownloading: {:.1f} MB\033[K", now / mb);
    }
  }

 private:
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_;
};

struct Transfer {
  CURL* curl = nullptr;
  Response response;
  bool rejected = false;  // the status was not 200, so the body was not read
  ProgressLine* progress = nullptr;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The status is read once, when the first chunk arrives while the body is still empty.
  if (t->response.body.empty()) {
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response.status);
    if (t->response.status != 200) {
      t->rejected = true;
      // Returning less than was given makes libcurl stop the transfer with a write error, which is
      // why httpGet checks rejected before it checks the error code.
      return 0;  // an error page is not worth reading
    }
  }
  t->response.body.append(data, size * count);
  return size * count;
}

int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  static_cast<ProgressLine*>(user)->Update(total, now);
  // Returning 0 lets the transfer continue.
  return 0;
}

// One GET over https only (redirects included), certificates checked against
// the system's authorities or the channel's CA file.
Result<Response> httpGet(const UpdateChannel& channel, const std::string& url,
                         const RequestLimits& limits) {
  // The scheme is checked before libcurl is touched, so an http channel fails without any network
  // activity.
  if (!url.starts_with("https://")) return Fail("refusing to fetch {}: not an https address", url);
  if (auto ok = initCurl(); !ok) return std::unexpected(ok.error());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return Fail("GET {}: cannot create a request", url);
  CURL* curl = handle.get();
  Transfer transfer{.curl = curl};
  ProgressLine progress(limits.showProgress);
  char errorText[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Restricting both the first request and every redirect to https means a redirect cannot fall
  // back to plain http.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes libcurl check that the certificate names the host.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!channel.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, channel.caFile.c_str());
  // An empty string accepts every content encoding libcurl supports, and the body is decoded
  // before onBody sees it.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (limits.totalMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.totalMs);
  if (limits.stallSeconds > 0) {
    // A connection that takes longer than the stall time is aborted, and so is a transfer slower
    // than 1 byte per second over that many seconds.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.stallSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
  }
  if (progress.shown()) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
  }

  const CURLcode code = curl_easy_perform(curl);
  // A non-200 answer is returned as a value; callers check its status.
  if (transfer.rejected) return std::move(transfer.response);
  if (code != CURLE_OK) {
    // libcurl's detailed error text is preferred whenever it filled the buffer.
    return Fail("GET {}: {}", url, errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
  }
  // The status is read again here because an empty 200 body never calls onBody, which would leave
  // the status at 0.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

// A whole number with an optional sign, or 0 for anything else.
int wholeNumber(std::string_view text) {
  // std::from_chars rejects a leading '+', so it is removed here. "+-1" is refused outright
  // because from_chars would read the rest as -1.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Overflow and trailing characters both give 0; for example, "4-beta" stops at the '-'.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

// The running executable, read once: after the update has moved the old file
// aside the kernel's link names the backup, but the restart wants the path the
// program was started from.
const Result<std::string>& executablePath() {
  // Resolved once, on the first call. doUpdate calls it before installExecutable renames the file,
  // so the cached path still names the file the program was started from.
  static const Result<std::string> path = []() -> Result<std::string> {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return FailWrap("readlink /proc/self/exe", Error{ec.message()});
    return p.string();
  }();
  return path;
}

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    // A write interrupted before it wrote anything is retried, and a partial write loops round
    // with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error{ErrnoText(errno)});
    data.remove_prefix(static_cast<size_t>(n));
  }
  // fsync puts the data on disk before the file is renamed into place.
  if (fsync(fd) != 0) return std::unexpected(Error{ErrnoText(errno)});
  return {};
}

// Does the trusted comment carry the field "version:<version>"?
bool namesVersion(std::string_view comment, std::string_view version) {
  const std::string field = "version:" + std::string(version);
  std::size_t pos = 0;
  while (pos <= comment.size()) {
    // Fields are split at spaces and tabs. Two separators in a row give an empty field, which
    // never matches.
    const auto end = comment.find_first_of(" \t", pos);
    // Example: for "version:1.0.4 file:x" and version "1.0.4", the first field equals
    // "version:1.0.4", so the result is true.
    if (comment.substr(pos, end == std::string_view::npos ? end : end - pos) == field) return true;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return false;
}

}  // namespace

UpdateChannel BuiltInChannel() {
  // The base URL and key come from version.h. checkForUpdate treats an empty base URL as having no
  // channel, and doUpdate refuses an empty key.
  return UpdateChannel{.baseUrl = std::string(UpdateBaseURL),
                       .publicKey = std::string(UpdatePublicKey)};
}

std::string releaseFileName() {
#if defined(__x86_64__)
  constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#elif defined(__i386__)
  constexpr std::string_view arch = "386";
#elif defined(__arm__)
  constexpr std::string_view arch = "arm";
#else
#error "unknown processor: name its release file here"
#endif
  return fmt::format("cutledger_linux_{}", arch);
}

std::tuple<int, int, int> parseVersion(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3 && !version.empty(); ++i) {
    const auto dot = i < 2 ? version.find('.') : std::string_view::npos;
    parts[i] = wholeNumber(version.substr(0, dot));
    version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

bool isNewer(std::string_view remote, std::string_view local) {
  return parseVersion(remote) > parseVersion(local);
}

Result<std::string> parseVersionInfo(const std::string& body) {
  std::istringstream in(body);
  nlohmann::json info;
  try {
    in >> info;  // one JSON value; whatever follows it is not read
  } catch (const nlohmann::json::exception& e) {
    std::string_view text = e.what();
    if (auto label = text.find("] "); text.starts_with('[') && label != text.npos) {
      text.remove_prefix(label + 2);
    }
    return Fail("{}", text);
  }
  // An empty result reads as version 0.0.0 in checkForUpdate, so it is never newer.
  if (info.is_null()) return std::string();
  if (!info.is_object()) return Fail("version.json: expected an object, found {}", info.type_name());
  auto version = info.find("version");
  if (version == info.end() || version->is_null()) return std::string();
  if (!version->is_string()) {
    return Fail("version.json: expected \"version\" to be a string, found {}", version->type_name());
  }
  return version->get<std::string>();
}

Result<void> verifyRelease(const MinisignKey& key, std::string_view release,
                           std::string_view signatureFile, std::string_view version) {
  auto comment = VerifyMinisign(key, release, signatureFile);
  if (!comment) return std::unexpected(comment.error());
  if (!namesVersion(*comment, version)) {
    // Only the version field is checked here; the comment's other fields may hold anything.
    return Fail("signed trusted comment \"{}\" does not name version:{}", *comment, version);
  }
  return {};
}

Result<void> installExecutable(const std::string& exe, std::string_view data) {
  // The temporary file is placed in the executable's folder, so both renames stay on one file
  // system, where rename replaces a name in a single step.
  std::string temp = JoinPath(std::filesystem::path(exe).parent_path().string(),
                              "cutledger-update-XXXXXX");
  // mkostemp replaces the six X's with a unique suffix and creates the file; O_CLOEXEC keeps the
  // descriptor out of exec'd programs.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return FailWrap("creating temp file", SystemError("open " + temp, errno));
  if (auto ok = writeAll(fd, data); !ok) {
    close(fd);
    unlink(temp.c_str());
    return FailWrap("writing update", Wrap("write " + temp, ok.error()));
  }
  close(fd);
  // Mode 0755 makes the file readable and executable by everyone and writable by its owner.
  if (chmod(temp.c_str(), 0755) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return FailWrap("setting permissions", SystemError("chmod " + temp, err));
  }
  const std::string backup = exe + ".old";
  // Any earlier backup is removed first; an error here is ignored, since there may be no backup.
  unlink(backup.c_str());
  if (rename(exe.c_str(), backup.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return FailWrap("backing up current binary",
                    SystemError(fmt::format("rename {} {}", exe, backup), err));
  }
  // Between the two renames the executable's name is missing. If this rename fails, the backup is
  // renamed back.
  if (rename(temp.c_str(), exe.c_str()) != 0) {
    const int err = errno;
    rename(backup.c_str(), exe.c_str());
    unlink(temp.c_str());
    return FailWrap("installing update", SystemError(fmt::format("rename {} {}", temp, exe), err));
  }
  // Once the new file is in place, the backup is deleted.
  unlink(backup.c_str());
  return {};
}

Result<void> doUpdate(const UpdateChannel& channel, std::string_view version) {
  // Without a trusted key nothing could be verified: do not even download.
  if (channel.publicKey.empty()) {
    return FailWrap("verifying update", Error{"no update signing key in this build"});
  }
  auto key = ParseMinisignKey(channel.publicKey);
  if (!key) return FailWrap("verifying update", key.error());

  // The file name is appended directly, so the base URL must end with '/'.
  const std::string url = channel.baseUrl + releaseFileName();
  auto release = httpGet(channel, url, kDownloadLimits);
  if (!release) return FailWrap("downloading update", release.error());
  // httpGet returns HTTP errors as values, so the status is checked here.
  if (release->status != 200) return Fail("downloading update: HTTP {}", release->status);

  auto signature = httpGet(channel, url + ".minisig", kSmallFileLimits);
  if (!signature) {
    return FailWrap("verifying update", Wrap("downloading signature", signature.error()));
  }
  if (signature->status != 200) {
    return Fail("verifying update: downloading signature: HTTP {}", signature->status);
  }
  // The trusted comment must name the version that was announced.
  if (auto ok = verifyRelease(*key, release->body, signature->body, version); !ok) {
    return FailWrap("verifying update", ok.error());
  }

  // The path is read after verification and before installation, while it still names the running
  // file.
  const auto& exe = executablePath();
  if (!exe) return FailWrap("finding executable path", exe.error());
  return installExecutable(*exe, release->body);
}

Error restartSelf(char* const argv[]) {
  const auto& exe = executablePath();
  if (!exe) return exe.error();
  // execv replaces the process, so anything left in stdio buffers would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  execv(exe->c_str(), argv);
  // execv returns only on failure, with errno set.
  return SystemError("exec " + *exe, errno);
}

void checkForUpdate(std::string_view version, const UpdateChannel& channel, char* const argv[]) {
  // A "dev" version or a build with no channel makes no request.
  if (version == "dev" || channel.baseUrl.empty()) return;
  auto answer = httpGet(channel, channel.baseUrl + "version.json", kSmallFileLimits);
  if (!answer) {
    fmt::print(stderr, "Update check failed: {}\n", answer.error().message);
    return;
  }
  if (answer->status != 200) {
    fmt::print(stderr, "Update check failed: HTTP {}\n", answer->status);
    return;
  }
  auto latest = parseVersionInfo(answer->body);
  if (!latest) {
    fmt::print(stderr, "Update check failed: {}\n", latest.error().message);
    return;
  }
  // An empty or unparsable announcement reads as 0.0.0 and so is never newer.
  if (!isNewer(*latest, version)) return;

  fmt::print(stdout, "New version available: {} (current: {}). Updating...\n", *latest, version);
  std::fflush(stdout);
  if (auto ok = doUpdate(channel, *latest); !ok) {
    fmt::print(stderr, "Update failed: {}\n", ok.error().message);
    return;
  }
  fmt::print(stdout, "Update complete. Restarting...\n");
  std::fflush(stdout);
  const Error failed = restartSelf(argv);
  fmt::print(stderr, "Restart failed: {}\nPlease restart manually.\n", failed.message);
  // Reached only after a failed exec; the process then ends with status 0.
  std::exit(0);
}

void checkForUpdate(char* const argv[]) {
  // Version and the built-in channel both come from the build.
  checkForUpdate(Version, BuiltInChannel(), argv);
}

}  // namespace cutledger
