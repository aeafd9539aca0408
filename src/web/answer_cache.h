#pragma once
// Answers built from the tracker once per change and shared by every request
// that asks for the same thing until the next change: a room full of
// dashboards costs one build per change, not one per request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tracker.h"
#include "web/http.h"

namespace cutledger {

/// Whole answers (status, fields and body) under a key naming what was asked
/// ("stats", "edl?fps=25"). An answer is built again when the tracker changed
/// since it was built (Tracker::Version), or, since figures such as on-air
/// times and the timestamp move with the clock, once it is `maxAge` old; it
/// is never served older than a change.
class AnswerCache {
 public:
  /// Keys come from checked parameters (a frame rate, a part number, an
  /// index into the cut log); at most this many answers are kept, the
  /// outdated ones let go first, then the oldest.
  static constexpr std::size_t kKeptAnswers = 32;

  AnswerCache(std::shared_ptr<const Tracker> tracker, std::chrono::milliseconds maxAge);

  /// The answer under `key`, built by `build` when there is none still valid.
  /// Each caller gets its own copy of the fields; the body is shared.
  HttpResponse Get(std::string_view key, const std::function<HttpResponse()>& build);
  /// The body alone of the answer under `key`.
  std::shared_ptr<const std::string> Body(std::string_view key,
                                          const std::function<HttpResponse()>& build);
  /// How many answers are kept now.
  std::size_t Size();

 private:
  struct entry {
    HttpResponse answer;
    std::shared_ptr<const std::string> body;
    uint64_t version = 0;
    std::chrono::steady_clock::time_point builtAt;
  };
  const entry& find(std::string_view key, const std::function<HttpResponse()>& build);
  void makeRoom(const std::function<bool(const entry&)>& fresh);

  std::shared_ptr<const Tracker> tracker_;
  std::chrono::milliseconds maxAge_;
  std::mutex mu_;
  std::map<std::string, entry, std::less<>> entries_;
};

}  // namespace cutledger
