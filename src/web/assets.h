#pragma once
// Files built into the executable: the dashboard page, its style sheet, its
// script and its fonts. The web server reads nothing from disk.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cutledger {

/// One built-in file: the path it is looked up by (no leading "/") and its bytes.
struct Asset {
  std::string_view path;
  std::string_view data;
};

/// Every file built into the executable ("static/..." and "templates/dashboard.html").
std::span<const Asset> EmbeddedAssets();

/// A read-only tree of files whose folders are implied by the file paths.
class FileSet {
 public:
  /// The files are not copied: their bytes must outlive the set.
  explicit FileSet(std::span<const Asset> files);

  /// The bytes of the file at `path` ("static/js/chart.umd.min.js"), if there is one.
  std::optional<std::string_view> Open(std::string_view path) const;
  /// True when `path` ("static", "static/js") is a folder holding files.
  bool IsFolder(std::string_view path) const;
  /// The entries of folder `path`, sorted by name; folders end in "/".
  std::vector<std::string> List(std::string_view path) const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::map<std::string, std::set<std::string>, std::less<>> folders_;
};

}  // namespace cutledger
