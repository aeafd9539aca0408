#pragma once
// The web server's JSON and EDL answers (api.cpp): the state they keep
// between requests.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "web/web.h"

namespace cutledger {

/// The last /api/stats body and when it was built.
struct WebServer::StatsCache {
  std::mutex mutex;
  std::shared_ptr<const std::string> body;
  std::chrono::steady_clock::time_point builtAt;
};

}  // namespace cutledger
