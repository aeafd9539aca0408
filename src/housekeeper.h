#pragma once
// The work that keeps the figures and their files going whatever the screen
// does: connecting and closing the tally source, the periodic save of
// current.json, the daily automatic reset with its save, and the save on a
// hang-up. It runs on a thread of its own and depends on no interface; an
// interface only takes its reports (TakeReports) to show them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clock.h"
#include "config.h"
#include "error.h"
#include "tracker.h"

namespace cutledger {

/// Interval of the periodic save of current.json.
inline constexpr std::chrono::seconds kAutoSaveInterval{30};

/// What the problem list calls a failed save of current.json.
inline constexpr std::string_view kSaveCurrentStep = "saving current.json";

/// Something the housekeeping did that a person should see.
struct HousekeepingReport {
  enum Kind {
    /// A connection attempt ended; `err` is empty on success.
    kConnect,
    /// The daily reset ran: `path` is the statistics file written, or `err`
    /// says why it was not (the figures are then kept).
    kAutoReset,
    /// A save asked for with SaveNow ended: `path` is current.json, or `err`
    /// says why it was not written.
    kSave,
  };
  Kind kind = kConnect;
  std::optional<Error> err;
  std::string path;
};

class Housekeeper {
 public:
  /// Works for `tracker` and its source, with the output folder and the
  /// reset time of `config`.
  Housekeeper(std::shared_ptr<Tracker> tracker, const Config& config,
              std::shared_ptr<Clock> clock = DefaultClock());
  /// Ends the thread after the job it is running.
  ~Housekeeper();
  Housekeeper(const Housekeeper&) = delete;
  Housekeeper& operator=(const Housekeeper&) = delete;

  /// Starts the thread, which runs the jobs asked for (Connect, SaveNow,
  /// Close) in order and the timed work (RunTimers) every second.
  void Start();
  /// Takes the output folder and the reset time of an edited configuration:
  /// they apply at once, saved or not.
  void Follow(const Config& config);
  /// Asks for one more connection attempt; the result comes as a report.
  void Connect();
  /// Asks for a save of current.json now (a hang-up, the quit key); its
  /// outcome comes as a report and goes to the problem list.
  void SaveNow();
  /// Asks for the source to be closed.
  void Close();
  /// Runs what was asked before this call and waits, at most `limit`, for it
  /// to finish; true when it did.
  bool Flush(std::chrono::nanoseconds limit);
  /// The reports since the last call, oldest first.
  std::vector<HousekeepingReport> TakeReports();

  /// The timed work as of now: current.json when kAutoSaveInterval has passed
  /// since the last periodic save, and the daily reset in the first run
  /// within its minute (once per day; a new reset time may reset again).
  void RunTimers();

 private:
  void post(std::function<void()> job);
  void report(HousekeepingReport r);
  void loop(std::stop_token stop);
  std::string outputDir();
  Result<std::string> saveCurrent(const std::string& dir);
  void dailyReset(const std::string& dir, const std::string& setting, const TimePoint& now);

  std::shared_ptr<Tracker> tracker_;
  std::shared_ptr<Clock> clock_;

  // Only the thread running the timed work touches these.
  std::chrono::steady_clock::time_point nextSave_;
  std::string resetTime_;
  int resetHour_ = 0;
  int resetMinute_ = 0;
  int lastResetDay_ = -1;

  std::mutex mu_;  // guards what follows
  std::string outputDir_;
  std::string resetSetting_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  uint64_t posted_ = 0;
  uint64_t finished_ = 0;
  std::vector<HousekeepingReport> reports_;
  std::jthread thread_;  // last: stopped before the rest goes away
};

}  // namespace cutledger
