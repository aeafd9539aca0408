#pragma once
// A tally source that tests drive by hand (and the clock, from
// fake_clock_test.h).

#include <mutex>

#include "fake_clock_test.h"
#include "sources/source.h"

namespace cutledger::testing {

class FakeSource : public TallySource {
 public:
  void Close() override {}
  Result<void> Connect() override { return {}; }

  /// Program input and live set; the live set defaults to the program alone.
  /// Each change is told to the SetOnChange handler.
  void Set(std::optional<int64_t> program, std::vector<int64_t> live) {
    {
      std::lock_guard lock(mu_);
      picture_.program = program;
      picture_.live = std::move(live);
    }
    tell();
  }
  void Set(int64_t program) { Set(program, {program}); }
  void Lose() { Set(std::nullopt, {}); }
  /// The link drops or comes back, told as any change; the last picture stays.
  void SetConnected(bool connected) {
    {
      std::lock_guard lock(mu_);
      picture_.connected = connected;
    }
    tell();
  }
  /// Whether a transition is running from now on; it travels with the next
  /// change, as a switcher's flag comes in the payload of the program.
  void SetTransition(bool on) {
    std::lock_guard lock(mu_);
    picture_.inTransition = on;
  }

 private:
  void tell() {
    TallyPicture picture;
    {
      std::lock_guard lock(mu_);
      picture = picture_;
    }
    NotifyChange(std::move(picture));
  }

  std::mutex mu_;
  TallyPicture picture_{.connected = true};
};

}  // namespace cutledger::testing
