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

/// A tally source (switcher client, TSL listener, vMix or OBS link). Input
/// numbers are the numbers the configuration uses as camera IDs. A source
/// tells its whole picture on every change, so that whoever counts applies
/// what it is given and never reads back into the source.
class TallySource {
 public:
  virtual ~TallySource() = default;
  /// Stops receiving and releases the network resources.
  virtual void Close() = 0;
  /// Starts receiving; an error when that cannot start.
  virtual Result<void> Connect() = 0;
  /// Takes the configured cameras as they now read (an edit of the list, a
  /// reload). Sources that report input numbers need nothing; one that finds
  /// cameras by name (OBS) maps the names anew and tells the new picture.
  virtual void SetCameras(const std::vector<CameraConfig>& cameras) { (void)cameras; }

  /// Calls `handler` with the whole picture after each change the source has
  /// applied (one switcher payload, one tally datagram) and when its link
  /// goes down or comes back, on the source's own thread and without the
  /// source's lock held. An empty handler tells nobody; once this returns, a
  /// replaced handler is no longer running. `owner` names who set it, for
  /// ReleaseOnChange.
  void SetOnChange(std::function<void(const TallyPicture&)> handler, const void* owner = nullptr) {
    std::lock_guard lock(changeMu_);
    onChange_ = std::move(handler);
    owner_ = owner;
  }
  /// Removes the handler when `owner` set it, and leaves another's alone (a
  /// tracker going away after the next one took the same source).
  void ReleaseOnChange(const void* owner) {
    std::lock_guard lock(changeMu_);
    if (owner_ != owner) return;
    onChange_ = nullptr;
    owner_ = nullptr;
  }
  /// The picture told last (empty before the first): for tests and
  /// diagnostics; whoever counts takes the pictures as they are told.
  TallyPicture GetPicture() const {
    std::lock_guard lock(changeMu_);
    return last_;
  }

 protected:
  /// Tells the handler of SetOnChange, if any, the source's picture now;
  /// never call with a lock held that the handler's work would take.
  void NotifyChange(TallyPicture picture) {
    std::lock_guard lock(changeMu_);
    last_ = std::move(picture);
    tell();
  }
  /// For Close: the source no longer receives, told as a lost link (the last
  /// picture, marked down) when it was up. A handler may close the source it
  /// is told by: the notice it gets from there is no longer up, so it ends.
  void NotifyClosed() {
    std::lock_guard lock(changeMu_);
    if (!last_.connected) return;
    last_.connected = false;
    tell();
  }

 private:
  void tell() {
    if (!onChange_) return;
    const TallyPicture told = last_;
    onChange_(told);
  }

  // Recursive: a handler may close its source, which tells once more.
  mutable std::recursive_mutex changeMu_;
  std::function<void(const TallyPicture&)> onChange_;
  const void* owner_ = nullptr;
  TallyPicture last_;
};

}  // namespace cutledger
