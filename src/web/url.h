#pragma once
// URL coding for the web server: request targets split into path and query,
// percent-decoding and -encoding, and paths cleaned of ".", ".." and
// repeated slashes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cutledger {

/// Percent-decodes a URL path; nothing for a malformed escape or a NUL byte.
std::optional<std::string> DecodeURLPath(std::string_view path);

/// The path with "." and ".." resolved and repeated slashes merged, rooted at
/// "/" and never above it; a final slash is kept.
std::string CleanURLPath(std::string_view path);

/// Escapes everything in a path but unreserved characters and "/".
std::string encodeURLPath(std::string_view path);

/// Keeps a query's visible ASCII and escapes the rest.
std::string encodeQuery(std::string_view query);

/// The request target's path and query; nothing for a target that is neither
/// a path nor an absolute http(s) address.
std::optional<std::pair<std::string_view, std::string_view>> splitTarget(std::string_view target);

/// The value of `name` in a query ("a=1&fps=25"), percent-decoded; nothing
/// when the query does not hold it.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

}  // namespace cutledger
