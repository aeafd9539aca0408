/*
 * Runs the self-update at start. CheckForUpdate first lets finishRestartedUpdate handle a run that
 * an update restarted into. It then skips "dev" builds and builds without a channel, fetches
 * version.json and compares versions. Only a newer announced version leads to doUpdate and then
 * restartIntoUpdate. doUpdate goes in order: key, release download, signature download, signature
 * and trusted comment check, ELF format check, install. It stops at the first failure, so the
 * executable is replaced only after every check has passed.
 */
#include "update/updater.h"

#include <cstdio>

#include "update/install.h"
#include "update/minisign.h"
#include "update/restart.h"
#include "update/transfer.h"
#include "version.h"

namespace cutledger {

UpdateChannel BuiltInChannel() {
  return UpdateChannel{.baseUrl = std::string(UpdateBaseURL),
                       .publicKey = std::string(UpdatePublicKey)};
}

Result<void> doUpdate(const UpdateChannel& channel, std::string_view version) {
  // Without a trusted key nothing could be verified: do not even download.
  if (channel.publicKey.empty()) {
    return FailWrap("verifying update", Error{"no update signing key in this build"});
  }
  auto key = ParseMinisignKey(channel.publicKey);
  if (!key) return FailWrap("verifying update", key.error());

  const std::string file = releaseFileName();
  const std::string url = channel.baseUrl + file;
  auto release = httpGet(channel, url, downloadLimits(channel.limits));
  if (!release) return FailWrap("downloading update", release.error());
  // A non-200 status arrives as a Response with an empty body, not as an error.
  if (release->status != 200) return Fail("downloading update: HTTP {}", release->status);

  // The signature is fetched only after the release arrived with status 200.
  auto signature = httpGet(channel, url + ".minisig", metadataLimits(channel.limits));
  if (!signature) {
    return FailWrap("verifying update", Wrap("downloading signature", signature.error()));
  }
  if (signature->status != 200) {
    return Fail("verifying update: downloading signature: HTTP {}", signature->status);
  }
  // The announced version and the file name must both be in the signed comment, so another release
  // or another platform's file fails here.
  if (auto ok = verifyRelease(*key, release->body, signature->body, version, file); !ok) {
    return FailWrap("verifying update", ok.error());
  }
  if (auto ok = checkExecutableFormat(release->body, thisExecutableFormat()); !ok) {
    return FailWrap("verifying update", ok.error());
  }

  const auto& exe = executablePath();
  if (!exe) return FailWrap("finding executable path", exe.error());
  return installExecutable(*exe, release->body);
}

void CheckForUpdate(std::string_view version, const UpdateChannel& channel, char* const argv[]) {
  if (finishRestartedUpdate(version)) return;
  if (version == "dev" || channel.baseUrl.empty()) return;
  auto answer = httpGet(channel, channel.baseUrl + "version.json", metadataLimits(channel.limits));
  if (!answer) {
    fmt::print(stderr, "Update check failed: {}\n", answer.error().message);
    return;
  }
  if (answer->status != 200) {
    fmt::print(stderr, "Update check failed: HTTP {}\n", answer->status);
    return;
  }
  auto latest = parseVersionInfo(answer->body);
  if (!latest) {
    fmt::print(stderr, "Update check failed: {}\n", latest.error().message);
    return;
  }
  // Equal or older versions end the check silently.
  if (!isNewer(*latest, version)) return;

  fmt::print(stdout, "New version available: {} (current: {}). Updating...\n", *latest, version);
  // Flushed so this line appears before the download's output on stderr.
  std::fflush(stdout);
  if (auto ok = doUpdate(channel, *latest); !ok) {
    fmt::print(stderr, "Update failed: {}\n", ok.error().message);
    return;
  }
  fmt::print(stdout, "Update complete. Restarting...\n");
  std::fflush(stdout);
  // Returns only when the restart failed, after the previous executable has been put back.
  restartIntoUpdate(*latest, argv);
}

void CheckForUpdate(char* const argv[]) { CheckForUpdate(Version, BuiltInChannel(), argv); }

}  // namespace cutledger
