#include "update/updater.h"

#include <curl/curl.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "files.h"
#include "update/minisign.h"
#include "text.h"
#include "version.h"

namespace cutledger {
namespace {

// What one request may receive and how long it may take.
struct RequestLimits {
  std::size_t maxBytes = 0;
  long totalMs = 0;       // the whole request
  long stallSeconds = 0;  // 0: no stall check
  bool showProgress = false;
};

RequestLimits metadataLimits(const UpdateLimits& limits) {
  return {.maxBytes = limits.maxMetadataBytes, .totalMs = limits.metadataTotalMs};
}

RequestLimits downloadLimits(const UpdateLimits& limits) {
  return {.maxBytes = limits.maxReleaseBytes,
          .totalMs = limits.downloadTotalMs,
          .stallSeconds = limits.stallSeconds,
          .showProgress = true};
}

struct Response {
  long status = 0;
  std::string body;
};

Result<void> initCurl() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return Fail("initialising libcurl: {}", curl_easy_strerror(code));
  return {};
}

// A progress line on standard error while a terminal shows it; the line is
// erased when the transfer ends so only the usual messages stay on screen.
class ProgressLine {
 public:
  explicit ProgressLine(bool wanted) : shown_(wanted && isatty(STDERR_FILENO) == 1) {}
  ~ProgressLine() {
    if (drawn_) std::fputs("\r\033[K", stderr);
  }
  bool shown() const { return shown_; }
  void Update(curl_off_t total, curl_off_t now) {
    const auto t = std::chrono::steady_clock::now();
    if (now == 0 || (drawn_ && t - last_ < std::chrono::milliseconds(200) && now != total)) return;
    last_ = t;
    drawn_ = true;
    const double mb = 1024.0 * 1024.0;
    if (total > 0) {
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
  std::size_t maxBytes = 0;
  Response response;
  bool started = false;
  bool rejected = false;  // the status was not 200, so the body was not read
  std::string refused;    // why the body was refused while it arrived
  ProgressLine* progress = nullptr;
};

// Why the answer that is about to arrive is not read, or "" to read it. A
// compressed answer is refused because what it unpacks to is not bounded by
// what arrives; the announced length is checked before the first byte is kept.
std::string refusedAnswer(const Transfer& t) {
  curl_header* encoding = nullptr;
  if (curl_easy_header(t.curl, "Content-Encoding", 0, CURLH_HEADER, -1, &encoding) == CURLHE_OK &&
      std::string_view(encoding->value) != "identity") {
    return fmt::format("compressed answer (Content-Encoding: {}) refused", Quote(encoding->value));
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > 0 && static_cast<std::uint64_t>(length) > t.maxBytes) {
    return fmt::format("answer of {} bytes refused: more than {} bytes", length, t.maxBytes);
  }
  return "";
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->started) {
    t->started = true;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response.status);
    if (t->response.status != 200) {
      t->rejected = true;
      return 0;  // an error page is not worth reading
    }
    t->refused = refusedAnswer(*t);
    if (!t->refused.empty()) return 0;
  }
  const std::size_t n = size * count;
  if (n > t->maxBytes - t->response.body.size()) {
    t->refused = fmt::format("answer refused: more than {} bytes", t->maxBytes);
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  static_cast<ProgressLine*>(user)->Update(total, now);
  return 0;
}

// One GET over https only (redirects included), certificates checked against
// the system's authorities or the channel's CA file.
Result<Response> httpGet(const UpdateChannel& channel, const std::string& url,
                         const RequestLimits& limits) {
  if (!url.starts_with("https://")) return Fail("refusing to fetch {}: not an https address", url);
  if (auto ok = initCurl(); !ok) return std::unexpected(ok.error());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return Fail("GET {}: cannot create a request", url);
  CURL* curl = handle.get();
  Transfer transfer{.curl = curl, .maxBytes = limits.maxBytes};
  ProgressLine progress(limits.showProgress);
  char errorText[CURL_ERROR_SIZE] = "";
  // Without this header any encoding would be acceptable to the server.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Accept-Encoding: identity"), curl_slist_free_all);
  if (!headers) return Fail("GET {}: cannot create a request", url);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!channel.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, channel.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.totalMs);
  if (limits.stallSeconds > 0) {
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
  if (transfer.rejected) return std::move(transfer.response);
  if (!transfer.refused.empty()) return Fail("GET {}: {}", url, transfer.refused);
  if (code != CURLE_OK) {
    return Fail("GET {}: {}", url, errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

// A whole number with an optional sign, or 0 for anything else.
int wholeNumber(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

// The running executable, read once: after the update has renamed the new file
// over it the kernel's link names a deleted file, but the restart wants the
// path the program was started from.
const Result<std::string>& executablePath() {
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
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error{ErrnoText(errno)});
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) return std::unexpected(Error{ErrnoText(errno)});
  return {};
}

// The processors that have a release file, by ELF machine and release name.
struct Processor {
  std::uint16_t elfMachine;
  std::string_view releaseName;
};
constexpr Processor kProcessors[] = {
    {EM_X86_64, "amd64"}, {EM_AARCH64, "arm64"}, {EM_386, "386"}, {EM_ARM, "arm"}};

#if defined(__x86_64__)
constexpr std::uint16_t kThisMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kThisMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::uint16_t kThisMachine = EM_386;
#elif defined(__arm__)
constexpr std::uint16_t kThisMachine = EM_ARM;
#else
#error "unknown processor: add it to kProcessors"
#endif

// "arm64 (ELF machine 183)", or only the number for a processor without releases.
std::string machineName(std::uint16_t machine) {
  for (const auto& p : kProcessors) {
    if (p.elfMachine == machine) return fmt::format("{} (ELF machine {})", p.releaseName, machine);
  }
  return fmt::format("ELF machine {}", machine);
}

std::string_view elfClassName(std::uint8_t elfClass) {
  return elfClass == ELFCLASS64 ? "64-bit" : elfClass == ELFCLASS32 ? "32-bit" : "unknown-class";
}

std::string_view byteOrderName(std::uint8_t order) {
  return order == ELFDATA2LSB   ? "little-endian"
         : order == ELFDATA2MSB ? "big-endian"
                                : "unknown-byte-order";
}

// Control characters, C0 and C1 (U+0080 to U+009F, which some terminals
// obey as well), could rewrite the terminal when the text is shown.
bool hasControlCharacters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string folderOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// The run an update restarted into: the backup of the previous executable is
// no longer needed, and this run does not look again, so that a release that
// still reports an older version cannot make the program update forever.
bool finishRestartedUpdate(std::string_view version) {
  const char* marker = std::getenv(UpdatedMarker);
  if (marker == nullptr) return false;
  const std::string announced = marker;
  unsetenv(UpdatedMarker);  // a later start of its own is an ordinary start
  if (const auto& exe = executablePath(); exe) {
    if (unlink((*exe + ".old").c_str()) == 0) (void)SyncFolder(folderOf(*exe));
  }
  if (isNewer(announced, version)) {
    fmt::print(stderr,
               "Update incomplete: the installed release runs as version {}, older than the "
               "announced {}; no further update until the next start\n",
               version, announced);
  }
  return true;
}

}  // namespace

UpdateChannel BuiltInChannel() {
  return UpdateChannel{.baseUrl = std::string(UpdateBaseURL),
                       .publicKey = std::string(UpdatePublicKey)};
}

std::string releaseFileName() {
  for (const auto& p : kProcessors) {
    if (p.elfMachine == kThisMachine) return fmt::format("cutledger_linux_{}", p.releaseName);
  }
  return "";  // not reached: kThisMachine is one of kProcessors
}

std::string_view bareVersion(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

std::tuple<int, int, int> parseVersion(std::string_view version) {
  version = bareVersion(version);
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
  if (info.is_null()) return std::string();
  if (!info.is_object()) return Fail("version.json: expected an object, found {}", info.type_name());
  auto version = info.find("version");
  if (version == info.end() || version->is_null()) return std::string();
  if (!version->is_string()) {
    return Fail("version.json: expected \"version\" to be a string, found {}", version->type_name());
  }
  std::string text = version->get<std::string>();
  if (hasControlCharacters(text)) {
    return Fail("version.json: \"version\" {} contains control characters", Quote(text));
  }
  return text;
}

Result<void> checkTrustedComment(std::string_view comment, std::string_view version,
                                 std::string_view file) {
  const auto wanted = fmt::format("version:{} file:{}", version, file);
  std::string_view rest = comment;
  bool ok = rest.starts_with("version:");
  if (ok) {
    rest.remove_prefix(std::string_view("version:").size());
    const auto space = rest.find(' ');
    const std::string_view signedVersion = rest.substr(0, space);
    ok = space != std::string_view::npos && !bareVersion(signedVersion).empty() &&
         bareVersion(signedVersion) == bareVersion(version) &&
         rest.substr(space) == fmt::format(" file:{}", file);
  }
  if (!ok) return Fail("signed trusted comment {} is not {}", Quote(comment), Quote(wanted));
  return {};
}

Result<void> verifyRelease(const MinisignKey& key, std::string_view release,
                           std::string_view signatureFile, std::string_view version,
                           std::string_view file) {
  auto comment = VerifyMinisign(key, release, signatureFile);
  if (!comment) return std::unexpected(comment.error());
  return checkTrustedComment(*comment, version, file);
}

ExecutableFormat thisExecutableFormat() {
  return {.elfClass = sizeof(void*) == 8 ? std::uint8_t{ELFCLASS64} : std::uint8_t{ELFCLASS32},
          .byteOrder = std::endian::native == std::endian::little ? std::uint8_t{ELFDATA2LSB}
                                                                   : std::uint8_t{ELFDATA2MSB},
          .machine = kThisMachine};
}

Result<void> checkExecutableFormat(std::string_view file, const ExecutableFormat& format) {
  // e_ident, then e_type and e_machine: the same place in 32- and 64-bit headers.
  static_assert(offsetof(Elf32_Ehdr, e_machine) == offsetof(Elf64_Ehdr, e_machine));
  if (file.size() < sizeof(Elf32_Ehdr) || !file.starts_with(ELFMAG)) {
    return Fail("the release is not an ELF executable");
  }
  const auto elfClass = static_cast<std::uint8_t>(file[EI_CLASS]);
  const auto byteOrder = static_cast<std::uint8_t>(file[EI_DATA]);
  if (elfClass != format.elfClass || byteOrder != format.byteOrder) {
    return Fail("the release is a {} {} executable, this program is {} {}", elfClassName(elfClass),
                byteOrderName(byteOrder), elfClassName(format.elfClass),
                byteOrderName(format.byteOrder));
  }
  if (elfClass == ELFCLASS64 && file.size() < sizeof(Elf64_Ehdr)) {
    return Fail("the release is not an ELF executable");
  }
  // Same byte order as this program: the fields read as they are.
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
  std::memcpy(&type, file.data() + offsetof(Elf64_Ehdr, e_type), sizeof type);
  std::memcpy(&machine, file.data() + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
  if (type != ET_EXEC && type != ET_DYN) {
    return Fail("the release is an ELF file of type {}, not an executable", type);
  }
  if (machine != format.machine) {
    return Fail("the release is an executable for {}, this program runs on {}",
                machineName(machine), machineName(format.machine));
  }
  return {};
}

Result<void> installExecutable(const std::string& exe, std::string_view data) {
  const std::string folder = folderOf(exe);
  std::string temp = JoinPath(folder, "cutledger-update-XXXXXX");
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return FailWrap("creating temp file", SystemError("open " + temp, errno));
  if (auto ok = writeAll(fd, data); !ok) {
    close(fd);
    unlink(temp.c_str());
    return FailWrap("writing update", Wrap("write " + temp, ok.error()));
  }
  close(fd);
  if (chmod(temp.c_str(), 0755) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return FailWrap("setting permissions", SystemError("chmod " + temp, err));
  }
  // A second name for the current file, so that `exe` itself is never missing:
  // it names the old file until the rename makes it name the new one.
  const std::string backup = exe + ".old";
  unlink(backup.c_str());  // a backup left by an earlier update
  if (link(exe.c_str(), backup.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return FailWrap("backing up current binary",
                    SystemError(fmt::format("link {} {}", exe, backup), err));
  }
  if (rename(temp.c_str(), exe.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    unlink(backup.c_str());
    return FailWrap("installing update", SystemError(fmt::format("rename {} {}", temp, exe), err));
  }
  // The new file is complete whatever happens to the folder's entries; the
  // restart shows whether it runs.
  (void)SyncFolder(folder);
  return {};
}

Result<void> restoreBackup(const std::string& exe) {
  const std::string backup = exe + ".old";
  if (rename(backup.c_str(), exe.c_str()) != 0) {
    return std::unexpected(SystemError(fmt::format("rename {} {}", backup, exe), errno));
  }
  (void)SyncFolder(folderOf(exe));
  return {};
}

Result<void> doUpdate(const UpdateChannel& channel, std::string_view version) {
  // Without a trusted key nothing could be verified: do not even download.
  if (channel.publicKey.empty()) {
    return FailWrap("verifying update", Error{"no update signing key in this build"});
  }
  auto key = ParseMinisignKey(channel.publicKey);
  if (!key) return FailWrap("verifying update", key.error());

  const std::string file = releaseFileName();
  const std::string url = channel.baseUrl + file;
  auto release = httpGet(channel, url, downloadLimits(channel.limits));
  if (!release) return FailWrap("downloading update", release.error());
  if (release->status != 200) return Fail("downloading update: HTTP {}", release->status);

  auto signature = httpGet(channel, url + ".minisig", metadataLimits(channel.limits));
  if (!signature) {
    return FailWrap("verifying update", Wrap("downloading signature", signature.error()));
  }
  if (signature->status != 200) {
    return Fail("verifying update: downloading signature: HTTP {}", signature->status);
  }
  if (auto ok = verifyRelease(*key, release->body, signature->body, version, file); !ok) {
    return FailWrap("verifying update", ok.error());
  }
  if (auto ok = checkExecutableFormat(release->body, thisExecutableFormat()); !ok) {
    return FailWrap("verifying update", ok.error());
  }

  const auto& exe = executablePath();
  if (!exe) return FailWrap("finding executable path", exe.error());
  return installExecutable(*exe, release->body);
}

Error restartSelf(char* const argv[]) {
  const auto& exe = executablePath();
  if (!exe) return exe.error();
  std::fflush(stdout);
  std::fflush(stderr);
  execv(exe->c_str(), argv);
  return SystemError("exec " + *exe, errno);
}

void checkForUpdate(std::string_view version, const UpdateChannel& channel, char* const argv[]) {
  if (finishRestartedUpdate(version)) return;
  if (version == "dev" || channel.baseUrl.empty()) return;
  auto answer =
      httpGet(channel, channel.baseUrl + "version.json", metadataLimits(channel.limits));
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
  if (!isNewer(*latest, version)) return;

  fmt::print(stdout, "New version available: {} (current: {}). Updating...\n", *latest, version);
  std::fflush(stdout);
  if (auto ok = doUpdate(channel, *latest); !ok) {
    fmt::print(stderr, "Update failed: {}\n", ok.error().message);
    return;
  }
  fmt::print(stdout, "Update complete. Restarting...\n");
  std::fflush(stdout);
  setenv(UpdatedMarker, latest->c_str(), 1);
  const Error failed = restartSelf(argv);
  unsetenv(UpdatedMarker);
  // The installed file does not start here: the previous one goes back in its
  // place and this run goes on with it.
  std::string putBack;
  if (const auto& exe = executablePath(); !exe) {
    putBack = fmt::format("; putting the previous release back: {}", exe.error().message);
  } else if (auto ok = restoreBackup(*exe); !ok) {
    putBack = fmt::format("; putting the previous release back: {}", ok.error().message);
  }
  fmt::print(stderr, "Update failed: restarting: {}{}\n", failed.message, putBack);
}

void checkForUpdate(char* const argv[]) {
  checkForUpdate(Version, BuiltInChannel(), argv);
}

}  // namespace cutledger
