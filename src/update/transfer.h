#pragma once
// The transfers of the self-update: one HTTPS GET at a time, bounded in size
// and time, for version.json, the release and its signature.

#include <cstddef>
#include <string>

#include "error.h"
#include "update/updater.h"

namespace cutledger {

// What one request may receive and how long it may take.
struct RequestLimits {
  std::size_t maxBytes = 0;
  long totalMs = 0;       // the whole request
  long stallSeconds = 0;  // 0: no stall check
  bool showProgress = false;
};

/// The limits of version.json and the signature file.
RequestLimits metadataLimits(const UpdateLimits& limits);

/// The limits of the release download, which shows its progress.
RequestLimits downloadLimits(const UpdateLimits& limits);

/// An answer: its HTTP status and, for 200 only, its body.
struct Response {
  long status = 0;
  std::string body;
};

/// One GET over https only (redirects included), certificates checked against
/// the system's authorities or the channel's CA file.
Result<Response> httpGet(const UpdateChannel& channel, const std::string& url,
                         const RequestLimits& limits);

}  // namespace cutledger
