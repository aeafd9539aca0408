// Which release is newer, what version.json announces and what a signed
// release must say about itself.

#include <climits>
#include <cstddef>
#include <sstream>

#include <nlohmann/json.hpp>

#include "text.h"
#include "update/updater.h"

namespace cutledger {
namespace {

// A whole number with an optional sign, or 0 for anything else.
int wholeNumber(std::string_view text) {
  // Values outside int become 0 just like text that is not a number. For example, 99999999999
  // exceeds INT_MAX, which is 2147483647.
  const auto n = ParseDecimal(text);
  if (!n || *n < INT_MIN || *n > INT_MAX) return 0;
  return static_cast<int>(*n);
}

}  // namespace

std::string_view bareVersion(std::string_view version) {
  // Only one lowercase "v" is removed: "vv1.0.4" keeps one, and "V1.0.4" keeps its capital.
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
  // std::tuple compares part by part, so {1, 0, 10} > {1, 0, 3}.
  return parseVersion(remote) > parseVersion(local);
}

Result<std::string> parseVersionInfo(const std::string& body) {
  std::istringstream in(body);
  nlohmann::json info;
  try {
    in >> info;  // one JSON value; whatever follows it is not read
  } catch (const nlohmann::json::exception& e) {
    std::string_view text = e.what();
    // This drops the library's bracketed label up to and including the "] " that follows it.
    if (auto label = text.find("] "); text.starts_with('[') && label != text.npos) {
      text.remove_prefix(label + 2);
    }
    return Fail("{}", text);
  }
  // A null document, or a missing or null version, means nothing is announced: the result is an
  // empty string, not an error.
  if (info.is_null()) return std::string();
  if (!info.is_object())
    return Fail("version.json: expected an object, found {}", info.type_name());
  auto version = info.find("version");
  if (version == info.end() || version->is_null()) return std::string();
  if (!version->is_string()) {
    return Fail("version.json: expected \"version\" to be a string, found {}",
                version->type_name());
  }
  std::string text = version->get<std::string>();
  // Control characters (C0, DEL and C1, which some terminals obey as well)
  // could rewrite the terminal when the text is shown.
  if (EscapeControls(text) != text) {
    // The text is refused whenever EscapeControls would change it.
    return Fail("version.json: \"version\" {} contains control characters", Quote(text));
  }
  return text;
}

Result<void> checkTrustedComment(std::string_view comment, std::string_view version,
                                 std::string_view file) {
  const auto wanted = fmt::format("version:{} file:{}", version, file);
  std::string_view rest = comment;
  // Example: with "version:1.0.4 file:x", rest becomes "1.0.4 file:x". The signed version is
  // "1.0.4", up to the first space, and the remainder must be exactly " file:" plus the expected
  // name. A comment with no space, or with an empty bare version, fails.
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
  // Signature errors pass through unchanged; only a verified comment gets its fields checked.
  if (!comment) return std::unexpected(comment.error());
  return checkTrustedComment(*comment, version, file);
}

}  // namespace cutledger
