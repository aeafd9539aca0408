#pragma once
// The process-wide diagnostic log on standard error: each line prefixed with
// the local date and time. While the terminal interface owns the terminal the
// lines are held back (bounded) and written when it ends, unless standard error
// is not that terminal.

#include <string_view>

#include <fmt/format.h>

namespace cutledger {

/// Writes one line (a line feed is added).
void LogLine(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

/// Starts holding lines that would land on the interface's terminal.
void LogHoldBegin();
/// Writes the held lines and goes back to writing at once.
void LogHoldEnd();

}  // namespace cutledger
