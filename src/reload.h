#pragma once
// A running service takes an edited configuration without a restart: the
// file is read again and, when it loads, what changed is applied at once
// (camera names and IDs), by reconnecting (the source and its settings) or by
// listening anew (the web port); output folder and reset time follow as in the
// settings editor. A file that does not load changes nothing.

#include <functional>
#include <memory>
#include <string>

#include "config.h"
#include "error.h"
#include "housekeeper.h"
#include "sources/source.h"
#include "tracker.h"
#include "web/web.h"

namespace cutledger {

/// Builds a source, not yet connected, for a configuration.
using SourceFactory = std::function<std::shared_ptr<TallySource>(const Config&)>;

/// Starts a web server on a port of a listen address (empty: all); the server
/// listens when its Port() is not 0.
using WebFactory = std::function<std::shared_ptr<WebServer>(int64_t port, const std::string& bind)>;

class Reloader {
 public:
  /// Works on the running parts built from `running`, read from `path`.
  Reloader(std::string path, Config running, std::shared_ptr<Tracker> tracker,
           std::shared_ptr<Housekeeper> housekeeper, std::shared_ptr<WebServer> web,
           SourceFactory newSource, WebFactory newWeb);

  /// Reads the file again and applies what changed; the error, with nothing
  /// changed, when the file does not load. Logs what it did.
  Result<void> Reload();

  /// Writes current.json with current.edl beside it and the cut log's lines
  /// still waiting; the first error.
  Result<void> SaveFigures();

  /// The configuration in force (a web port or address that could not be
  /// taken stays the old one, so that the next reload tries again).
  const Config& Running() const { return running_; }

  /// The web server in force (a new one after a reload that moved it).
  const std::shared_ptr<WebServer>& Web() const { return web_; }

 private:
  void applyWeb(int64_t port, const std::string& bind);

  std::string path_;
  Config running_;
  std::shared_ptr<Tracker> tracker_;
  std::shared_ptr<Housekeeper> housekeeper_;
  std::shared_ptr<WebServer> web_;
  SourceFactory newSource_;
  WebFactory newWeb_;
};

}  // namespace cutledger
