#pragma once
// Self-update: at start the program asks its release channel whether a newer
// release exists, installs it in place of its own executable once its
// signature checks out, and restarts into it with the same arguments.

#include <string>
#include <string_view>
#include <tuple>

#include "error.h"
#include "minisign.h"

namespace cutledger {

/// Where releases come from and how they are trusted.
struct UpdateChannel {
  /// Base address ending in "/", e.g. "https://example.org/cutledger/"; empty
  /// means this build has no release channel and never asks for one.
  std::string baseUrl;
  /// The base64 minisign public key whose signature a release must carry.
  std::string publicKey;
  /// Extra trusted certificate authorities (PEM file) instead of the system's;
  /// empty uses the system store.
  std::string caFile;
};

/// The release channel built into this executable (its version is `Version`
/// in version.h).
UpdateChannel BuiltInChannel();

/// The release file name for this operating system and processor, such as
/// "cutledger_linux_amd64".
std::string releaseFileName();

/// Reads "v1.2.3" or "1.2.3" as (major, minor, patch); parts that are not whole
/// numbers, and missing parts, count as 0 (so "1.0.4-beta" reads as 1.0.0).
std::tuple<int, int, int> parseVersion(std::string_view version);

/// True only when `remote` is a newer version than `local`.
bool isNewer(std::string_view remote, std::string_view local);

/// Reads the newest version from the body of version.json (one JSON value;
/// what follows it is ignored). No "version" key reads as "".
Result<std::string> parseVersionInfo(const std::string& body);

/// Checks a downloaded release against its .minisig text: signed by `key`,
/// and the trusted comment carries the field "version:<version>" (fields are
/// separated by spaces or tabs).
Result<void> verifyRelease(const MinisignKey& key, std::string_view release,
                           std::string_view signatureFile, std::string_view version);

/// Puts `data` in place of the executable at `exe`: written to a temporary
/// file in the same folder, made 0755, the old file kept as `exe`.old until
/// the new one is in place. On failure `exe` is left as it was.
Result<void> installExecutable(const std::string& exe, std::string_view data);

/// Downloads the release that announced `version`, checks its signature and
/// puts it in place of the running executable (mode 0755). On any error the
/// executable is left as it was.
Result<void> doUpdate(const UpdateChannel& channel, std::string_view version);

/// Replaces the running process with the executable file it was started from,
/// with the arguments `argv` (a null-terminated list, unchanged) and the current
/// environment. Returns only on failure.
Error restartSelf(char* const argv[]);

/// The release check of a program running `version`: asks the channel for the
/// newest version and, when it is newer, installs it and restarts. Returns when
/// there is nothing to do or a step failed (after printing one line); after a
/// failed restart of an installed release it ends the process with status 0.
void checkForUpdate(std::string_view version, const UpdateChannel& channel, char* const argv[]);

/// The release check with this build's version and channel.
void checkForUpdate(char* const argv[]);

}  // namespace cutledger
