#include "web/assets.h"

namespace cutledger {

FileSet::FileSet(std::span<const Asset> files) {
  for (const Asset& file : files) {
    files_.emplace(std::string(file.path), file.data);
    // Register the file in its folder and every folder in its folder's chain.
    std::string_view path = file.path;
    std::string entry(path.substr(path.rfind('/') + 1));
    for (auto slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/')) {
      path = path.substr(0, slash);
      folders_[std::string(path)].insert(entry);
      entry = std::string(path.substr(path.rfind('/') + 1)) + "/";
    }
  }
}

std::optional<std::string_view> FileSet::Open(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool FileSet::IsFolder(std::string_view path) const { return folders_.contains(path); }

std::vector<std::string> FileSet::List(std::string_view path) const {
  auto it = folders_.find(path);
  if (it == folders_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace cutledger
