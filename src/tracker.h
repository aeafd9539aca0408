#pragma once
// Turns the tally source's view of what is on air into cut counts and on-air
// times per camera. The source drives it: every picture the source tells is
// applied at once on the source's thread, so counting never waits for the
// screen, and the tracker never reads back into the source. Every operation
// is atomic under one read-write lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "config.h"
#include "cutlog.h"
#include "resume.h"
#include "sources/source.h"
#include "stats.h"

namespace cutledger {

/// One configured camera's counters.
struct cameraState {
  std::string Name;
  int64_t ID = 0;
  Duration OnAirTotal{0};
  int64_t CutCount = 0;
  bool IsLive = false;
  TimePoint LiveSince;
};

class Tracker {
 public:
  /// One camera per configured entry in file order; a repeated ID keeps the
  /// first. Applies every picture the source tells from now on. Every change
  /// of the live set is recorded in `cuts` when one is given.
  Tracker(std::shared_ptr<TallySource> source, const Config& config,
          std::shared_ptr<Clock> clock = DefaultClock(), std::shared_ptr<CutLog> cuts = nullptr);
  /// Stops listening to the source.
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  /// Counts cuts and on-air time from the source's picture (what the
  /// source's change notice hands over); a change of the live set goes to the
  /// cut log, whose writer puts it on disk. A picture whose link is down
  /// freezes the counts on the last one.
  void Apply(const TallyPicture& picture);
  /// A snapshot sharing nothing with the tracker.
  Stats GetStats() const;
  /// Zeroes every count and starts over from the last picture, as on the
  /// first.
  void Reset();
  /// Adds a camera at the end; false (nothing changes) when the ID exists.
  bool AddCamera(int64_t id, const std::string& name);
  /// Removes a camera; a running on-air stretch ends with it.
  void RemoveCamera(int64_t id);
  /// Renames and renumbers a camera; false (nothing changes) when `oldID` is
  /// unknown or `newID` belongs to another camera.
  bool UpdateCamera(int64_t oldID, int64_t newID, const std::string& name);
  /// Takes the counters of a session a crash cut short (before the source
  /// is connected): cameras by ID (an ID no longer configured counts in the
  /// totals only), nobody on air until the next picture, which puts its
  /// cameras on air from then and is a cut when it differs from the
  /// session's last picture.
  void Resume(const ReplayedSession& session, const TimePoint& now);
  /// Takes the configured camera list as it now reads (a reload): a camera
  /// keeps its figures when its ID stays (taking the new name) or, under a
  /// new ID, when its name stays; cameras no longer listed leave, new ones
  /// start at zero, and the order becomes the list's. A repeated ID keeps
  /// its first entry. A camera under a new ID leaves the air as with
  /// UpdateCamera; what is on air is then found under the new IDs.
  void SetCameras(const std::vector<CameraConfig>& cameras);
  /// Follows `next` from now on instead of the current source (a reload that
  /// changed the source's settings): the cameras on air leave the air now,
  /// and the new source's first picture counts from then on without a cut,
  /// as after a start. The caller closes the old source and connects the
  /// new one.
  void ReplaceSource(std::shared_ptr<TallySource> next);
  /// The cameras in display order with their current IDs and names.
  std::vector<CameraConfig> GetCameras() const;
  bool IsConnected() const;
  /// A number that grows with every change of the figures, the cut log or the
  /// connection state (not with the mere passing of on-air time): answers
  /// built from the tracker stay valid while it is the same.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }
  /// Calls `listener` after every change that raised Version, on the thread
  /// that made it; it must return quickly (hand the work to another thread).
  /// Returns the handle RemoveListener takes.
  int AddListener(std::function<void()> listener);
  /// Stops calling the listener; once it returns, the listener is not running.
  void RemoveListener(int handle);
  /// The source polled by this tracker (connected and closed by the shell's
  /// housekeeping).
  std::shared_ptr<TallySource> Source() const;
  /// The cut log of this tracker's sessions; null when it keeps none.
  std::shared_ptr<CutLog> Cuts() const { return cuts_; }
  /// The cut log's current session (empty without a cut log), from the
  /// event numbered `first` on (CutLog::Snapshot).
  CutSession GetCuts(size_t first = 0) const {
    return cuts_ ? cuts_->Snapshot(first) : CutSession{};
  }

 private:
  std::set<int64_t> liveSources(const std::vector<int64_t>& inputs) const;
  bool sameActiveSources(const std::set<int64_t>& current) const;
  bool hasNewSources(const std::set<int64_t>& current) const;
  void initialize(int64_t program, std::set<int64_t> current, bool inTransition);
  void resumeWith(int64_t program, std::set<int64_t> current, bool inTransition);
  void applyChange(int64_t program, std::set<int64_t> current, bool inTransition);
  void dropFromLive(cameraState& cam, const TimePoint& now);
  bool applyLocked(const TallyPicture& picture);
  void reapply();
  void recordChange(const TimePoint& now, int64_t program, const std::set<int64_t>& live,
                    bool inTransition);
  void changed();  // under the lock: one more version
  void tellListeners();
  void tellSourceCameras();  // without the lock

  mutable std::shared_mutex mu_;
  std::shared_ptr<TallySource> source_;
  TallyPicture picture_;  // the source's last picture, applied again after a camera edit
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<CutLog> cuts_;
  std::map<int64_t, std::shared_ptr<cameraState>> cameras_;
  std::vector<int64_t> cameraOrder_;
  int64_t totalCuts_ = 0;
  TimePoint sessionStart_;
  int64_t lastSource_ = 0;
  std::set<int64_t> lastActiveSources_;
  bool initialized_ = false;
  bool sessionStarted_ = false;
  bool connected_ = false;
  bool transitionSeen_ = false;  // a transition was running at the last recorded change
  bool resumed_ = false;         // a resumed session waits for its first picture

  std::atomic<uint64_t> version_{0};
  std::mutex listenersMu_;
  std::vector<std::pair<int, std::function<void()>>> listeners_;
  int nextListener_ = 0;
};

/// Builds the one tracker of the process, with its cut log (and the log's
/// writer) in the output folder.
std::shared_ptr<Tracker> NewTracker(std::shared_ptr<TallySource> source, const Config& config);

}  // namespace cutledger
