// A stand-in for the program in the self-update test: runs the release check
// with a version fixed at build time and the channel given on the command line,
// then says which version is running, with which arguments and with which
// value of UPDATE_PROBE_MARK in its environment.
//
//   update-probe BASE_URL PUBLIC_KEY CA_FILE [more arguments...]

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "updater.h"

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::fputs("usage: update-probe BASE_URL PUBLIC_KEY CA_FILE [args...]\n", stderr);
    return 2;
  }
  const cutledger::UpdateChannel channel{.baseUrl = argv[1], .publicKey = argv[2], .caFile = argv[3]};
  cutledger::checkForUpdate(PROBE_VERSION, channel, argv);
  fmt::print("running {} with", PROBE_VERSION);
  for (int i = 0; i < argc; ++i) fmt::print(" [{}]", argv[i]);
  const char* mark = std::getenv("UPDATE_PROBE_MARK");
  fmt::print(" env [{}]\n", mark ? mark : "");
  return 0;
}
