#include "web/answer_cache.h"

#include <algorithm>

namespace cutledger {

AnswerCache::AnswerCache(std::shared_ptr<const Tracker> tracker, std::chrono::milliseconds maxAge)
    : tracker_(std::move(tracker)), maxAge_(maxAge) {}

HttpResponse AnswerCache::Get(std::string_view key, const std::function<HttpResponse()>& build) {
  std::lock_guard lock(mu_);
  return find(key, build).answer;
}

std::shared_ptr<const std::string> AnswerCache::Body(std::string_view key,
                                                     const std::function<HttpResponse()>& build) {
  std::lock_guard lock(mu_);
  return find(key, build).body;
}

const AnswerCache::entry& AnswerCache::find(std::string_view key,
                                            const std::function<HttpResponse()>& build) {
  // The version is read before the figures: a change made while building
  // leaves the answer outdated, never the other way round.
  const uint64_t version = tracker_->Version();
  const auto now = std::chrono::steady_clock::now();
  auto fresh = [&](const entry& e) { return e.version == version && now - e.builtAt < maxAge_; };
  auto it = entries_.find(key);
  if (it != entries_.end() && fresh(it->second)) return it->second;

  if (it == entries_.end()) {
    if (entries_.size() >= kKeptAnswers) makeRoom(fresh);
    it = entries_.emplace(std::string(key), entry{}).first;
  }
  entry& e = it->second;
  e.answer = build();
  e.body = std::make_shared<const std::string>(e.answer.body().View());
  e.answer.body().Share(e.body);
  e.version = version;
  e.builtAt = now;
  return e;
}

void AnswerCache::makeRoom(const std::function<bool(const entry&)>& fresh) {
  std::erase_if(entries_, [&](auto& e) { return !fresh(e.second); });
  // A client asking for ever new keys (part numbers, cut log indices) within
  // one change must not make the cache keep an answer for each of them.
  while (entries_.size() >= kKeptAnswers) {
    entries_.erase(
        std::ranges::min_element(entries_, {}, [](const auto& e) { return e.second.builtAt; }));
  }
}

std::size_t AnswerCache::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace cutledger
