/*
 * Performs the self-update's HTTPS GET requests with libcurl. httpGet sets up one easy handle
 * (https only, also for redirects, certificate checks, identity encoding, time and stall limits)
 * and passes a Transfer record to onBody. onBody reads the status when the first body bytes arrive
 * and aborts on a non-200 status, a compressed answer, or an announced length above the limit. It
 * also stops as soon as the body would exceed maxBytes. httpGet then turns these outcomes into a
 * Response or an error. ProgressLine draws a throttled progress line on stderr when one is wanted
 * and stderr is a terminal.
 */
#include "update/transfer.h"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "text.h"

namespace cutledger {
namespace {

Result<void> initCurl() {
  // curl_global_init runs once per process through the static; a failure is kept and reported on
  // every later call.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return Fail("initialising libcurl: {}", curl_easy_strerror(code));
  return {};
}

// A progress line on standard error while a terminal shows it; the line is
// erased when the transfer ends so only the usual messages stay on screen.
class ProgressLine {
 public:
  // Wanted but sent to a file or pipe, nothing is drawn.
  explicit ProgressLine(bool wanted) : shown_(wanted && isatty(STDERR_FILENO) == 1) {}
  ~ProgressLine() {
    // "\r\033[K" returns to the start of the line and erases it.
    if (drawn_) std::fputs("\r\033[K", stderr);
  }
  bool shown() const { return shown_; }
  void Update(curl_off_t total, curl_off_t now) {
    const auto t = std::chrono::steady_clock::now();
    // Nothing is drawn before the first byte; after that, redraws come at most every 200 ms,
    // except that reaching the total always draws, so the final figure shows.
    if (now == 0 || (drawn_ && t - last_ < std::chrono::milliseconds(200) && now != total)) return;
    last_ = t;
    drawn_ = true;
    const double mb = 1024.0 * 1024.0;
    // Example: now 5 MiB of total 20 MiB prints "5.0 of 20.0 MB (25%)"; the percentage is integer
    // division.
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

// State shared between httpGet and onBody through CURLOPT_WRITEDATA for one request.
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
  // Any Content-Encoding other than exactly "identity", such as "gzip", refuses the answer.
  curl_header* encoding = nullptr;
  if (curl_easy_header(t.curl, "Content-Encoding", 0, CURLH_HEADER, -1, &encoding) == CURLHE_OK &&
      std::string_view(encoding->value) != "identity") {
    return fmt::format("compressed answer (Content-Encoding: {}) refused", Quote(encoding->value));
  }
  curl_off_t length = -1;
  // The length stays -1 when unknown; only a known positive length is checked here, and other
  // answers rely on the per-chunk bound in onBody.
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > 0 && static_cast<std::uint64_t>(length) > t.maxBytes) {
    return fmt::format("answer of {} bytes refused: more than {} bytes", length, t.maxBytes);
  }
  return "";
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Only the first body chunk does this; by then the headers are complete, so the status and
  // headers can be read.
  if (!t->started) {
    t->started = true;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response.status);
    if (t->response.status != 200) {
      t->rejected = true;
      // Returning fewer bytes than offered makes libcurl abort with a write error; `rejected`
      // tells httpGet to return the status rather than that error.
      return 0;  // an error page is not worth reading
    }
    t->refused = refusedAnswer(*t);
    if (!t->refused.empty()) return 0;
  }
  const std::size_t n = size * count;
  // Written as a subtraction so it cannot overflow, since the body never exceeds maxBytes;
  // example: maxBytes 100, body 90, a 16-byte chunk exceeds the 10 left and is refused.
  if (n > t->maxBytes - t->response.body.size()) {
    t->refused = fmt::format("answer refused: more than {} bytes", t->maxBytes);
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// Returning 0 lets the transfer continue; the progress line is drawn from here.
int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  static_cast<ProgressLine*>(user)->Update(total, now);
  return 0;
}

}  // namespace

RequestLimits metadataLimits(const UpdateLimits& limits) {
  // Metadata requests keep stallSeconds at 0, so there is no stall check, and show no progress.
  return {.maxBytes = limits.maxMetadataBytes, .totalMs = limits.metadataTotalMs};
}

RequestLimits downloadLimits(const UpdateLimits& limits) {
  return {.maxBytes = limits.maxReleaseBytes,
          .totalMs = limits.downloadTotalMs,
          .stallSeconds = limits.stallSeconds,
          .showProgress = true};
}

Result<Response> httpGet(const UpdateChannel& channel, const std::string& url,
                         const RequestLimits& limits) {
  // A literal, case-sensitive prefix check; any other address is refused before libcurl is
  // initialised.
  if (!url.starts_with("https://")) return Fail("refusing to fetch {}: not an https address", url);
  if (auto ok = initCurl(); !ok) return std::unexpected(ok.error());
  // The handle is freed on every return path.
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
  // Both the first request and every redirect are restricted to https, so a redirect cannot lead
  // to another scheme.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // An explicit CA file replaces libcurl's default bundle for this request.
  if (!channel.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, channel.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  // libcurl then uses no signals, for instance for name-resolution timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // A totalMs of 0 would mean no overall limit in libcurl.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.totalMs);
  // Slower than 1 byte per second for stallSeconds aborts the transfer; the same span bounds
  // connecting.
  if (limits.stallSeconds > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.stallSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
  }
  if (progress.shown()) {
    // Progress callbacks run only with NOPROGRESS off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
  }

  const CURLcode code = curl_easy_perform(curl);
  // These flags are checked before `code`, because onBody's early return turns `code` into a write
  // error.
  if (transfer.rejected) return std::move(transfer.response);
  if (!transfer.refused.empty()) return Fail("GET {}: {}", url, transfer.refused);
  if (code != CURLE_OK) {
    return Fail("GET {}: {}", url, errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
  }
  // When no body arrived, onBody never ran, so the status is read here.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace cutledger
