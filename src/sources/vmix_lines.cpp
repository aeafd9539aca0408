#include "sources/vmix_lines.h"

#include "text.h"

namespace cutledger {
namespace {

constexpr std::string_view kTallyPrefix = "TALLY OK ";
constexpr std::string_view kActsPrefix = "ACTS OK Input ";

bool allDigitsOf(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

void VmixLineReader::Feed(std::span<const char> bytes, std::vector<std::string>& lines) {
  for (char c : bytes) {
    if (c == '\n') {
      if (!skipping_) {
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        lines.push_back(std::move(pending_));
      }
      pending_.clear();
      skipping_ = false;
      continue;
    }
    if (skipping_) continue;
    if (pending_.size() >= kVmixMaxLine) {
      skipping_ = true;
      ++skipped_;
      pending_.clear();
      continue;
    }
    pending_.push_back(c);
  }
}

bool VmixTally::Apply(std::string_view line) {
  if (line.starts_with(kTallyPrefix)) {
    std::string_view digits = TrimSpace(line.substr(kTallyPrefix.size()));
    if (!allDigitsOf(digits, "012")) return false;
    digits_ = digits;
    hasTally_ = true;
    return true;
  }
  if (line.starts_with(kActsPrefix)) {
    // "<input> <0|1>"; the input is counted from 1.
    std::string_view rest = TrimSpace(line.substr(kActsPrefix.size()));
    size_t space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    auto input = ParseDecimal(rest.substr(0, space));
    std::string_view state = TrimSpace(rest.substr(space + 1));
    if (!input || *input < 1 || !allDigitsOf(rest.substr(0, space), "0123456789")) return false;
    if (state == "1") {
      active_ = *input;
    } else if (state == "0") {
      if (active_ == *input) active_.reset();
    } else {
      return false;
    }
    return true;
  }
  return false;
}

TallyPicture VmixTally::Picture() const {
  TallyPicture picture;
  for (size_t i = 0; i < digits_.size(); ++i) {
    if (digits_[i] == '1') picture.live.push_back(static_cast<int64_t>(i) + 1);
  }
  // The active input leads while vMix shows it on program; a tally line and
  // the activator lines of one cut may come in either order, and reading the
  // program from the tally until both agree makes that one change, not two.
  const bool activeLive = active_ && *active_ >= 1 &&
                          static_cast<size_t>(*active_) <= digits_.size() &&
                          digits_[static_cast<size_t>(*active_ - 1)] == '1';
  if (activeLive) {
    picture.program = active_;
  } else if (!picture.live.empty()) {
    picture.program = picture.live.front();
  }
  return picture;
}

}  // namespace cutledger
