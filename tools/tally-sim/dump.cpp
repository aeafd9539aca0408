/*
 * Loads recorded switcher dumps and chooses one by model name. ListDumps collects the dump names
 * in the fixtures folder. PickDump takes an exact name or the highest firmware of a model.
 * LoadModel joins the two and reads the chosen file with LoadDump, which turns each non-blank line
 * of hex into one packet payload. splitName is the shared rule for separating a name's model part
 * from its firmware numbers.
 */
#include "dump.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "files.h"
#include "text.h"

namespace cutledger::sim {
namespace {

constexpr std::string_view kDumpSuffix = ".data";

// Splits "mini-extreme-v8.6" into "mini-extreme" and {8, 6}; a name without a
// firmware part is all model.
std::pair<std::string_view, std::vector<int>> splitName(std::string_view name) {
  // rfind takes the last "-v", so a model name that itself holds "-v" keeps it in the model part.
  // A tail that is not dot-separated integers makes the whole name a model with no version, so
  // "mini-vx" is model "mini-vx".
  size_t at = name.rfind("-v");
  if (at == std::string_view::npos) return {name, {}};
  std::vector<int> version;
  std::string_view rest = name.substr(at + 2);
  while (!rest.empty()) {
    int part = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), part);
    if (ec != std::errc()) return {name, {}};
    version.push_back(part);
    // from_chars stops at the first non-digit, and what remains must be empty or start with a dot,
    // so "v8.6b" and "v8..6" both fall back to no version.
    rest = rest.substr(static_cast<size_t>(end - rest.data()));
    if (rest.empty()) break;
    if (rest[0] != '.') return {name, {}};
    rest = rest.substr(1);
  }
  return {name.substr(0, at), version};
}

}  // namespace

Result<Dump> LoadDump(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return FailWrap("reading dump", text.error());
  Dump dump;
  std::string file = std::filesystem::path(path).filename().string();
  dump.name = file.ends_with(kDumpSuffix) ? file.substr(0, file.size() - kDumpSuffix.size()) : file;
  std::string_view rest = *text;
  int line = 0;
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    std::string_view hex = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    ++line;
    while (!hex.empty() && (hex.back() == '\r' || hex.back() == ' ')) hex.remove_suffix(1);
    if (hex.empty()) continue;
    auto payload = atem::decodeHex(hex);
    if (!payload) return Fail("{}:{}: not a hex packet payload", path, line);
    // A payload must leave room for the packet header within the maximum packet length; the test
    // writes 2036 decoded bytes and expects this error.
    if (payload->size() + atem::headerLength > atem::maxPacketLength) {
      return Fail("{}:{}: payload of {} bytes does not fit a packet", path, line, payload->size());
    }
    dump.payloads.push_back(std::move(*payload));
  }
  // An empty file or one of only blank lines is an error, so a loaded Dump always has at least one
  // payload.
  if (dump.payloads.empty()) return Fail("{}: no packets", path);
  return dump;
}

Result<std::vector<std::string>> ListDumps(const std::string& fixturesDir) {
  std::string dir = JoinPath(fixturesDir, "atem/dumps");
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string file = entry.path().filename().string();
    if (file.ends_with(kDumpSuffix))
      names.push_back(file.substr(0, file.size() - kDumpSuffix.size()));
  }
  if (ec) return Fail("listing dumps in {}: {}", dir, ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

std::string PickDump(const std::vector<std::string>& names, std::string_view model) {
  // An exact dump name wins before any version comparison, so "mini-v8.1" picks that file even
  // though newer mini firmware exists.
  if (std::find(names.begin(), names.end(), model) != names.end()) return std::string(model);
  std::string best;
  std::vector<int> bestVersion;
  for (const std::string& name : names) {
    auto [base, version] = splitName(name);
    if (base != model) continue;
    // Vectors compare element by element: {8,10,0} beats {8,0,0}, and {8,1,2} beats its prefix
    // {8,1}. On equal versions the earlier name in the list is kept.
    if (best.empty() || version > bestVersion) {
      best = name;
      bestVersion = version;
    }
  }
  return best;
}

Result<Dump> LoadModel(const std::string& fixturesDir, std::string_view model) {
  auto names = ListDumps(fixturesDir);
  if (!names) return std::unexpected(names.error());
  std::string name = PickDump(*names, model);
  if (name.empty()) {
    std::set<std::string> models;
    // The set drops firmware parts and duplicates, so each model is listed once, in sorted order.
    for (const std::string& known : *names) models.insert(std::string(splitName(known).first));
    return Fail("unknown model {}; known models: {}", Quote(model), fmt::join(models, ", "));
  }
  return LoadDump(JoinPath(JoinPath(fixturesDir, "atem/dumps"), name + std::string(kDumpSuffix)));
}

}  // namespace cutledger::sim
