#pragma once
// The command line: -config PATH, -no-update, -headless, -reload PID,
// -report FILE... and -version, with one or two dashes.

#include <cstdint>
#include <string>
#include <vector>

namespace cutledger {

struct Options {
  std::string configPath = "config.json";
  bool noUpdate = false;
  /// Runs without the terminal interface (as a service).
  bool headless = false;
  /// Asks the service with this process id to read its configuration again
  /// and waits until it has (0: not asked).
  int64_t reloadPid = 0;
  /// Cut logs to write the after-show report of (empty: not asked); every
  /// argument after -report is one.
  std::vector<std::string> reportFiles;
};

/// The exit status of a service (-headless) whose configuration cannot be
/// loaded (sysexits' EX_CONFIG): its unit does not restart on it, since
/// only an edit can help. A terminal run ends with 1, as for other errors.
inline constexpr int kExitConfigError = 78;

/// What parsing the command line decided.
struct ParsedOptions {
  Options options;
  /// -1: run; 0 or 2: exit at once with this status after printing `output`.
  int exitStatus = -1;
  /// Text for standard output (help) or standard error (errors).
  std::string output;
};

/// Reads the options (arguments after the program name). Options come first;
/// the first other argument, or "--", ends them.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

/// The usage text listing both options.
std::string Usage(const std::string& program);

}  // namespace cutledger
