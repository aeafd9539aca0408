// A stand-in for the program in the self-update test: runs the release check
// with a version fixed at build time and the channel given on the command line,
// then says which version is running, with which arguments and with which
// value of UPDATE_PROBE_MARK in its environment.
//
//   update-probe BASE_URL PUBLIC_KEY CA_FILE [more arguments...]
//
// UPDATE_PROBE_LIMITS="METADATA_MS DOWNLOAD_MS RELEASE_BYTES" shortens the
// request limits, so that the test sees them work without waiting for them.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "update/updater.h"

int main(int argc, char* argv[]) {
  // What the update asks of a new release before it installs it.
  if (argc == 2 && std::string_view(argv[1]) == "-version") {
    fmt::print("cutledger {}\n", PROBE_VERSION);
    return 0;
  }
  if (argc < 4) {
    std::fputs("usage: update-probe BASE_URL PUBLIC_KEY CA_FILE [args...]\n", stderr);
    return 2;
  }
  cutledger::UpdateChannel channel{.baseUrl = argv[1], .publicKey = argv[2], .caFile = argv[3]};
  if (const char* limits = std::getenv("UPDATE_PROBE_LIMITS")) {
    auto& l = channel.limits;
    if (std::sscanf(limits, "%ld %ld %zu", &l.metadataTotalMs, &l.downloadTotalMs,
                    &l.maxReleaseBytes) != 3) {
      std::fputs("update-probe: UPDATE_PROBE_LIMITS wants three numbers\n", stderr);
      return 2;
    }
  }
  cutledger::CheckForUpdate(PROBE_VERSION, channel, argv);
  fmt::print("running {} with", PROBE_VERSION);
  for (int i = 0; i < argc; ++i) fmt::print(" [{}]", argv[i]);
  const char* mark = std::getenv("UPDATE_PROBE_MARK");
  fmt::print(" env [{}]\n", mark ? mark : "");
  return 0;
}
