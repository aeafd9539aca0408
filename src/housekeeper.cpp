#include "housekeeper.h"

#include <ctime>

#include "edl.h"
#include "problems.h"
#include "stats_json.h"
#include "text.h"

namespace cutledger {
namespace {

using namespace std::chrono_literals;

// How often the thread looks at the clock for the timed work.
constexpr auto kTimerStep = 1s;

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

Housekeeper::Housekeeper(std::shared_ptr<Tracker> tracker, const Config& config,
                         std::shared_ptr<Clock> clock)
    : tracker_(std::move(tracker)), clock_(std::move(clock)) {
  nextSave_ = clock_->Now().mono + kAutoSaveInterval;
  Follow(config);
}

void Housekeeper::Follow(const Config& config) {
  std::lock_guard lock(mu_);
  outputDir_ = config.OutputDir;
  resetSetting_ = config.ResetTime;
}

std::string Housekeeper::outputDir() {
  std::lock_guard lock(mu_);
  return outputDir_;
}

Housekeeper::~Housekeeper() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Housekeeper::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void Housekeeper::Connect() {
  post([this] {
    auto result = tracker_->Source()->Connect();
    report(
        {HousekeepingReport::kConnect, result ? std::nullopt : std::optional(result.error()), ""});
  });
}

Result<std::string> Housekeeper::saveCurrent(const std::string& dir) {
  auto saved = SaveCurrentStats(dir, tracker_->GetStats());
  ReportStep(kSaveCurrentStep, saved);
  return saved;
}

void Housekeeper::SaveNow() {
  post([this] {
    auto saved = saveCurrent(outputDir());
    report({HousekeepingReport::kSave, saved ? std::nullopt : std::optional(saved.error()),
            saved.value_or("")});
  });
}

void Housekeeper::Close() {
  post([this] { tracker_->Source()->Close(); });
}

bool Housekeeper::Flush(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  const uint64_t target = posted_;
  return cv_.wait_for(lock, limit, [&] { return finished_ >= target; });
}

std::vector<HousekeepingReport> Housekeeper::TakeReports() {
  std::lock_guard lock(mu_);
  return std::exchange(reports_, {});
}

void Housekeeper::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  ++posted_;
  cv_.notify_all();
}

void Housekeeper::report(HousekeepingReport r) {
  std::lock_guard lock(mu_);
  reports_.push_back(std::move(r));
}

void Housekeeper::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (jobs_.empty()) {
      cv_.wait_for(lock, stop, kTimerStep, [this] { return !jobs_.empty(); });
      if (stop.stop_requested()) return;
    }
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      ++finished_;
      cv_.notify_all();
      continue;
    }
    lock.unlock();
    RunTimers();
    lock.lock();
  }
}

void Housekeeper::RunTimers() {
  const TimePoint now = clock_->Now();
  std::string dir, setting;
  {
    std::lock_guard lock(mu_);
    dir = outputDir_;
    setting = resetSetting_;
  }
  if (now.mono >= nextSave_) {
    nextSave_ = now.mono + kAutoSaveInterval;
    (void)saveCurrent(dir);  // a failure is the problem list's until a save works
  }
  dailyReset(dir, setting, now);
}

void Housekeeper::dailyReset(const std::string& dir, const std::string& setting,
                             const TimePoint& now) {
  if (setting != resetTime_) {
    // A new reset time may reset again today. An unreadable time is not
    // reported: what matched is used, the rest is 0.
    resetTime_ = setting;
    resetHour_ = resetMinute_ = 0;
    ScanResetTime(resetTime_, resetHour_, resetMinute_);
    lastResetDay_ = -1;
  }
  if (resetTime_.empty()) return;
  std::tm local = localTime(now.wall);
  if (local.tm_hour != resetHour_ || local.tm_min != resetMinute_ || local.tm_mday == lastResetDay_)
    return;
  // Marked before saving: a failed save is not retried until the next day.
  lastResetDay_ = local.tm_mday;
  auto saved = SaveStatsWithEDL(dir, tracker_->GetStats(), tracker_->GetCuts());
  if (!saved) {
    report({HousekeepingReport::kAutoReset, saved.error(), ""});
    return;
  }
  tracker_->Reset();
  report({HousekeepingReport::kAutoReset, std::nullopt, *saved});
}

}  // namespace cutledger
