#pragma once
// What every tally source offers: which inputs are on air now.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "config.h"
#include "error.h"

namespace cutledger {

/// What a source knows at one moment, read in one go under the source's lock
/// so that no change can fall between its parts: the program input (empty
/// while unknown), the inputs on air (each once, in no defined order), whether
/// a transition (a mix) runs on the program output, and whether tally
/// information is arriving. While it is not, the tracker keeps the last
/// picture and counts nothing.
struct TallyPicture {
  std::optional<int64_t> program;
  std::vector<int64_t> live;
  /// Sources whose protocol does not tell transitions leave it false.
  bool inTransition = false;
  bool connected = false;
};

/// A tally source (switcher client or TSL listener). Input numbers are the
/// numbers the configuration uses as camera IDs.
class TallySource {
 public:
  virtual ~TallySource() = default;
  /// Stops receiving and releases the network resources.
  virtual void Close() = 0;
  /// Starts receiving; an error when that cannot start.
  virtual Result<void> Connect() = 0;
  /// What the source knows now, as one snapshot.
  virtual TallyPicture GetPicture() = 0;
  /// Takes the configured cameras as they now read (an edit of the list, a
  /// reload). Sources that report input numbers need nothing; one that finds
  /// cameras by name (OBS) maps the names anew.
  virtual void SetCameras(const std::vector<CameraConfig>& cameras) { (void)cameras; }

  /// Calls `handler` after each change the source has applied (one switcher
  /// payload, one tally datagram), on the source's own thread and without the
  /// source's lock held. An empty handler tells nobody; once this returns, a
  /// replaced handler is no longer running.
  void SetOnChange(std::function<void()> handler) {
    std::lock_guard lock(changeMu_);
    onChange_ = std::move(handler);
  }

 protected:
  /// Tells the handler of SetOnChange, if any; never call with a lock held
  /// that the handler's reads would take.
  void NotifyChange() {
    std::lock_guard lock(changeMu_);
    if (onChange_) onChange_();
  }

 private:
  std::mutex changeMu_;
  std::function<void()> onChange_;
};

}  // namespace cutledger
