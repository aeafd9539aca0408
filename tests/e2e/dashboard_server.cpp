// The real web server over a tracker whose tally source is a fake that the
// browser test (and the load benchmark) changes through standard input:
//
//   cut <program> [<live id>...]   program input and live set (live defaults to
//                                  the program input), then one poll
//   disconnect                     the source loses the program input, one poll
//   reset                          the tracker's reset
//   quit                           ends the process
//
// Every command is answered with "ok" on standard output once it took effect.
// Cameras come from the arguments as <id>=<name>; the first output line is
// "listening <port>". The cut log is kept in memory only (its writer never
// starts), so /api/cuts answers the session without touching a disk.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "cutlog.h"
#include "sources/fake_source_test.h"
#include "tracker.h"
#include "web/web.h"

using namespace cutledger;
using testing::FakeSource;

int main(int argc, char** argv) {
  Config config;
  config.Cameras.emplace();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "usage: %s <id>=<name>...\n", argv[0]);
      return 2;
    }
    config.Cameras->push_back({std::stoll(arg.substr(0, eq)), arg.substr(eq + 1)});
  }
  auto source = std::make_shared<FakeSource>();
  auto tracker = std::make_shared<Tracker>(source, config, DefaultClock(),
                                           std::make_shared<CutLog>(std::string()));

  WebServer server(tracker, 0);
  if (auto listening = server.Listen(); !listening) {
    std::fprintf(stderr, "Web server error: %s\n", listening.error().message.c_str());
    return 1;
  }
  std::printf("listening %d\n", server.Port());
  std::fflush(stdout);
  (void)server.Start();  // listening already: nothing left to fail

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "cut") {
      int64_t program = 0;
      words >> program;
      std::vector<int64_t> live;
      for (int64_t id; words >> id;) live.push_back(id);
      if (live.empty()) live.push_back(program);
      source->Set(program, live);
    } else if (command == "disconnect") {
      source->Lose();
    } else if (command == "reset") {
      tracker->Reset();
    } else if (command == "quit") {
      break;
    } else if (!command.empty()) {
      std::fprintf(stderr, "unknown command: %s\n", command.c_str());
      continue;
    }
    std::printf("ok\n");
    std::fflush(stdout);
  }
  std::fflush(stdout);
  if (!server.Stop()) std::_Exit(1);  // a loop that did not end goes with the process
  return 0;
}
