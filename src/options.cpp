#include "options.h"

#include <fmt/format.h>

#include "text.h"
#include "version.h"

namespace cutledger {
namespace {

bool parseBool(const std::string& value, bool& out) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (value == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (value == f) return out = false, true;
  }
  return false;
}

ParsedOptions failure(const std::string& message) {
  return {{}, 2, message + "\n" + Usage("cutledger")};
}

}  // namespace

std::string Usage(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -config string\n"
      "    \tpath to config file (default \"config.json\")\n"
      "  -headless\n"
      "    \trun without the terminal interface (as a service); log to standard error\n"
      "  -no-update\n"
      "    \tskip automatic update check\n"
      "  -reload pid\n"
      "    \task the service running as process pid to read its configuration again;\n"
      "    \twait until it has (for its unit's ExecReload)\n"
      "  -report file...\n"
      "    \twrite the after-show report of the cut logs named (cuts_*.jsonl) as a new\n"
      "    \treport_<time>.html in the current folder, print its name and exit; with\n"
      "    \tseveral files the shows are compared\n"
      "  -version\n"
      "    \tprint the version and exit\n",
      program);
}

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty()) break;  // "--" ends the options
    if (name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") return {{}, 0, Usage("cutledger")};
    if (name == "version") return {{}, 0, fmt::format("cutledger {}\n", Version)};
    if (name == "config") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return failure("flag needs an argument: -config");
        value = args[++i];
      }
      result.options.configPath = value;
    } else if (name == "reload") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return failure("flag needs an argument: -reload");
        value = args[++i];
      }
      auto pid = ParseDecimal(value);
      if (!pid || *pid <= 0 || *pid > INT32_MAX) {
        return failure(fmt::format("invalid value \"{}\" for -reload: not a process id", value));
      }
      result.options.reloadPid = *pid;
    } else if (name == "report") {
      // Every argument after it names a cut log.
      if (hasValue) result.options.reportFiles.push_back(value);
      result.options.reportFiles.insert(result.options.reportFiles.end(), args.begin() + i + 1,
                                        args.end());
      if (result.options.reportFiles.empty()) return failure("flag needs an argument: -report");
      return result;
    } else if (name == "no-update" || name == "headless") {
      bool on = true;
      if (hasValue && !parseBool(value, on)) {
        return failure(
            fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      }
      (name == "headless" ? result.options.headless : result.options.noUpdate) = on;
    } else {
      return failure("flag provided but not defined: -" + name);
    }
  }
  return result;
}

}  // namespace cutledger
