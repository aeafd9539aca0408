#include "housekeeper.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "files.h"
#include "tui/tui_testing.h"

namespace cutledger {
namespace {

using namespace std::chrono_literals;
using testing::SetLocal;
using testing::StatsFiles;

// A housekeeper over the interface tests' fake source and clock (10:00:00 on
// 14 March 2026, local time), not started: the timed work runs by hand.
class HousekeeperTest : public testing::TuiTest {
 protected:
  std::string Current() { return ReadFile(config_.OutputDir + "/current.json").value_or(""); }
  // Camera 1 on air, then a cut to camera 2: one cut counted.
  void OneCut() {
    source_->Set(1);
    clock_->Advance(1s);
    source_->Set(2);
    ASSERT_EQ(tracker_->GetStats().TotalCuts, 1);
  }
};

TEST_F(HousekeeperTest, CurrentFileEveryThirtySeconds) {
  OneCut();
  housekeeper_->RunTimers();
  EXPECT_EQ(Current(), "") << "not before the first interval";
  clock_->Advance(28s);
  housekeeper_->RunTimers();
  EXPECT_EQ(Current(), "");
  clock_->Advance(1s);
  housekeeper_->RunTimers();
  EXPECT_NE(Current().find("\"total_cuts\": 1"), std::string::npos) << Current();

  std::filesystem::remove(config_.OutputDir + "/current.json");
  clock_->Advance(29s);
  housekeeper_->RunTimers();
  EXPECT_EQ(Current(), "") << "the next interval counts from the last save";
  clock_->Advance(1s);
  housekeeper_->RunTimers();
  EXPECT_NE(Current(), "");
}

TEST_F(HousekeeperTest, ResetRunsOnceInTheConfiguredMinute) {
  config_.ResetTime = "10:05";
  Build();
  OneCut();
  SetLocal(*clock_, 2026, 3, 14, 10, 4, 59);
  housekeeper_->RunTimers();
  EXPECT_EQ(StatsFiles(config_.OutputDir).size(), 0u);
  EXPECT_TRUE(housekeeper_->TakeReports().empty());

  SetLocal(*clock_, 2026, 3, 14, 10, 5, 0);
  housekeeper_->RunTimers();
  auto files = StatsFiles(config_.OutputDir);
  ASSERT_EQ(files.size(), 1u);
  auto reports = housekeeper_->TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, HousekeepingReport::kAutoReset);
  EXPECT_FALSE(reports[0].err);
  EXPECT_EQ(reports[0].path, files[0]);
  EXPECT_NE(ReadFile(files[0]).value_or("").find("\"total_cuts\": 1"), std::string::npos);
  EXPECT_EQ(tracker_->GetStats().TotalCuts, 0);

  SetLocal(*clock_, 2026, 3, 14, 10, 5, 40);
  housekeeper_->RunTimers();
  EXPECT_EQ(StatsFiles(config_.OutputDir).size(), 1u) << "once per day";

  SetLocal(*clock_, 2026, 3, 15, 10, 5, 1);
  housekeeper_->RunTimers();
  EXPECT_EQ(StatsFiles(config_.OutputDir).size(), 2u) << "again the next day";
}

TEST_F(HousekeeperTest, NoResetWithoutResetTime) {
  SetLocal(*clock_, 2026, 3, 15, 0, 0, 0);
  housekeeper_->RunTimers();
  EXPECT_EQ(StatsFiles(config_.OutputDir).size(), 0u);
  EXPECT_TRUE(housekeeper_->TakeReports().empty());
}

TEST_F(HousekeeperTest, FailedResetSaveKeepsFiguresAndIsNotRetriedThatDay) {
  // A file where the output folder should be makes every save fail.
  config_.OutputDir = dir_ + "/blocked";
  ASSERT_TRUE(WriteFileAtomic(config_.OutputDir, "x"));
  config_.ResetTime = "10:30";
  Build();
  OneCut();
  SetLocal(*clock_, 2026, 3, 14, 10, 30, 0);
  housekeeper_->RunTimers();
  auto reports = housekeeper_->TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0].err);
  EXPECT_EQ(tracker_->GetStats().TotalCuts, 1);

  // Once the folder can be written, nothing happens until tomorrow.
  std::filesystem::remove(config_.OutputDir);
  SetLocal(*clock_, 2026, 3, 14, 10, 30, 30);
  housekeeper_->RunTimers();
  EXPECT_TRUE(housekeeper_->TakeReports().empty());
  EXPECT_EQ(tracker_->GetStats().TotalCuts, 1);
  EXPECT_EQ(StatsFiles(config_.OutputDir).size(), 0u);
}

TEST_F(HousekeeperTest, ConnectSaveAndCloseRunOnItsThread) {
  housekeeper_->Start();
  housekeeper_->Connect();
  OneCut();
  housekeeper_->SaveNow();
  housekeeper_->Close();
  ASSERT_TRUE(housekeeper_->Flush(10s));
  EXPECT_EQ(source_->connects, 1);
  EXPECT_EQ(source_->closes, 1);
  EXPECT_NE(Current().find("\"total_cuts\": 1"), std::string::npos) << Current();
  auto reports = housekeeper_->TakeReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, HousekeepingReport::kConnect);
  EXPECT_FALSE(reports[0].err);
  EXPECT_EQ(reports[1].kind, HousekeepingReport::kSave);  // the outcome of SaveNow
  EXPECT_EQ(reports[1].path, config_.OutputDir + "/current.json");
  EXPECT_FALSE(reports[1].err);
}

}  // namespace
}  // namespace cutledger
