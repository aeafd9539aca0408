#pragma once
// Recorded initial state dumps of real switchers: one file per model and
// firmware, "<model>-v<firmware>.data", one line per packet holding the hex of
// the packet's payload (command blocks back to back).

#include <string>
#include <string_view>
#include <vector>

#include "atem/protocol.h"
#include "error.h"

namespace cutledger::sim {

/// One recorded dump.
struct Dump {
  std::string name;                   ///< file name without ".data", as "mini-v8.1"
  std::vector<atem::Bytes> payloads;  ///< packet payloads in sending order
};

/// Reads a dump file. Blank lines are skipped; errors name the line.
Result<Dump> LoadDump(const std::string& path);

/// The dump names in a fixtures folder ("<dir>/atem/dumps/*.data"), sorted.
Result<std::vector<std::string>> ListDumps(const std::string& fixturesDir);

/// Picks the dump for `model` among `names`: the exact name ("mini-v8.1"), or
/// the newest firmware of a model name ("mini" picks "mini-v8.6"). Empty when
/// nothing matches.
std::string PickDump(const std::vector<std::string>& names, std::string_view model);

/// Finds and loads the dump for `model` in a fixtures folder; the error lists
/// the known models when nothing matches.
Result<Dump> LoadModel(const std::string& fixturesDir, std::string_view model);

}  // namespace cutledger::sim
