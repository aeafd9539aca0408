/*
 * Converts between URL text and the plain paths and values the router uses. splitTarget cuts a
 * target into path and query, DecodeURLPath and queryValue undo escapes, CleanURLPath resolves dot
 * segments, and both encoders go through percentEncode.
 */
#include "web/url.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "web/http.h"

namespace cutledger {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Called only after isHex: OR with 0x20 lowercases a letter, so 'B' and 'b' both give 11.
  return (c | 0x20) - 'a' + 10;
}

/// `text` with every byte that `keep` refuses written as %XX.
template <class Keep>
std::string percentEncode(std::string_view text, Keep keep) {
  std::string out;
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string encodeURLPath(std::string_view path) {
  return percentEncode(path, [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

std::string encodeQuery(std::string_view query) {
  // Bytes 0x21 to 0x7e pass, '&' and '=' included; a space becomes "%20".
  return percentEncode(query, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

std::optional<std::pair<std::string_view, std::string_view>> splitTarget(std::string_view target) {
  target = target.substr(0, target.find('#'));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (equalsIgnoringCase(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      auto slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (target.front() == '?') return std::pair{std::string_view("/"), target.substr(1)};
      break;
    }
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::pair{target, std::string_view()};
  return std::pair{target.substr(0, question), target.substr(question + 1)};
}

std::optional<std::string> DecodeURLPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // Two characters must follow the '%', so "a%4" fails; "%00" is refused like a raw NUL, and
      // "%2F" becomes a plain slash.
      if (i + 2 >= path.size()) return std::nullopt;
      if (!isHex(path[i + 1]) || !isHex(path[i + 2])) return std::nullopt;
      c = static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::string CleanURLPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound is inclusive, so the empty part after a final slash is visited; ".." at the root
  // pops nothing, so the result never climbs above "/".
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  // "/a/b/.." leaves ["a"] and, ending in "/..", gives "/a/".
  bool trailing = path.ends_with("/") || path.ends_with("/.") || path.ends_with("/..") ||
                  path == "." || path == "..";
  if (out.empty() || trailing) out += '/';
  return out;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    // Names compare undecoded and the first match wins: a bare "fps" gives an empty string, and so
    // does a malformed escape.
    if (pair.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return std::string();
    return DecodeURLPath(pair.substr(eq + 1)).value_or(std::string());
  }
  return std::nullopt;
}

}  // namespace cutledger
