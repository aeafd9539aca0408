#pragma once
// Self-update: at start the program asks its release channel whether a newer
// release exists, installs it in place of its own executable once its
// signature checks out, and restarts into it with the same arguments.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "error.h"
#include "update/minisign.h"

namespace cutledger {

/// How much the update requests may receive and how long they may take. The
/// defaults are what every release uses; tests shorten them to see the limits
/// work without waiting for them.
struct UpdateLimits {
  /// version.json and the release's signature file.
  std::size_t maxMetadataBytes = 64 * 1024;
  std::size_t maxReleaseBytes = 256 * 1024 * 1024;
  /// The whole request for version.json or the signature file.
  long metadataTotalMs = 10'000;
  /// The whole release download ...
  long downloadTotalMs = 10 * 60'000;
  /// ... which also gives up when no byte arrives for this long.
  long stallSeconds = 30;
};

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
  UpdateLimits limits;
};

/// The environment variable that an update sets for the release it restarts
/// into, holding the announced version: that run removes the backup of the
/// previous executable and does not look for another update.
inline constexpr const char* kUpdatedMarker = "CUTLEDGER_UPDATED_TO";

/// The release channel built into this executable (its version is `Version`
/// in version.h).
UpdateChannel BuiltInChannel();

/// The release file name for this operating system and processor, such as
/// "cutledger_linux_amd64".
std::string releaseFileName();

/// A version without its leading lower-case "v" ("v1.0.4" and "1.0.4" are the
/// same version everywhere a version is read).
std::string_view bareVersion(std::string_view version);

/// Reads "v1.2.3" or "1.2.3" as (major, minor, patch); parts that are not whole
/// numbers, and missing parts, count as 0 (so "1.0.4-beta" reads as 1.0.0).
std::tuple<int, int, int> parseVersion(std::string_view version);

/// True only when `remote` is a newer version than `local`.
bool isNewer(std::string_view remote, std::string_view local);

/// Reads the newest version from the body of version.json (one JSON value;
/// what follows it is ignored). No "version" key reads as "". A version with
/// control characters is refused: it is shown on the terminal.
Result<std::string> parseVersionInfo(const std::string& body);

/// A signed trusted comment must read exactly "version:<version> file:<file>":
/// the announced version (with or without its leading "v") and the release
/// file name, so that neither another release nor another platform's file
/// can stand in for the one asked for.
Result<void> checkTrustedComment(std::string_view comment, std::string_view version,
                                 std::string_view file);

/// Checks a downloaded release against its .minisig text: signed by `key`,
/// with the trusted comment that `checkTrustedComment` wants.
Result<void> verifyRelease(const MinisignKey& key, std::string_view release,
                           std::string_view signatureFile, std::string_view version,
                           std::string_view file);

/// The kind of ELF executable a processor runs.
struct ExecutableFormat {
  std::uint8_t elfClass;   // ELFCLASS32 or ELFCLASS64
  std::uint8_t byteOrder;  // ELFDATA2LSB or ELFDATA2MSB
  std::uint16_t machine;   // EM_X86_64, EM_AARCH64, ...
};

/// The format of this program's own executable.
ExecutableFormat thisExecutableFormat();

/// Checks that `file` begins with the header of an ELF executable (plain or
/// position-independent) of `format`, so that it can run where this program
/// runs.
Result<void> checkExecutableFormat(std::string_view file, const ExecutableFormat& format);

/// Puts `data` in place of the executable at `exe` without a moment in which
/// `exe` names no complete executable: written to a temporary file in the same
/// folder and flushed to disk, made 0755, run once as `<temp> -version` (it
/// must end with status 0, else nothing is replaced), the current file
/// hard-linked as the
/// backup `exe`.old, the new file renamed over `exe`, the folder flushed. The
/// backup stays until the new release runs. On failure `exe` is left as it was.
Result<void> installExecutable(const std::string& exe, std::string_view data);

/// Puts the backup `exe`.old back in place of `exe`, as one rename.
Result<void> restoreBackup(const std::string& exe);

/// Downloads the release that announced `version`, checks its signature and
/// that it is an executable for this processor, and puts it in place of the
/// running executable (mode 0755). On any error the executable is left as it was.
Result<void> doUpdate(const UpdateChannel& channel, std::string_view version);

/// Replaces the running process with the executable file it was started from,
/// with the arguments `argv` (a null-terminated list, unchanged) and the current
/// environment. Returns only on failure.
Error restartSelf(char* const argv[]);

/// The release check of a program running `version`: asks the channel for the
/// newest version and, when it is newer, installs it and restarts. Returns when
/// there is nothing to do or a step failed (after printing one line); when the
/// restart fails, the previous executable is put back first. In a run that an
/// update restarted into (`kUpdatedMarker`) it only removes the backup and,
/// when this version is still older than the announced one, says so.
void CheckForUpdate(std::string_view version, const UpdateChannel& channel, char* const argv[]);

/// The release check with this build's version and channel.
void CheckForUpdate(char* const argv[]);

}  // namespace cutledger
