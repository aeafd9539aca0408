#pragma once
// The after-show report: one self-contained HTML page (German) with a show's
// figures, its timeline and its cutting rhythm, the charts inline as SVG and
// the style sheet inline, so that opening it fetches nothing, neither a file
// nor anything from the network. It prints on two A4 pages: the figures,
// then the timeline and the rhythm. Several shows follow each other, then a
// comparison of them side by side.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cutlog.h"
#include "error.h"
#include "show_figures.h"
#include "stats.h"

namespace cutledger {

/// The report of `shows` (at least one); two or more end with their
/// comparison: per camera its share of air, cuts per minute and average
/// shot, and per show its cuts per minute and average time between cuts.
std::string WriteReport(const std::vector<ShowFigures>& shows);

/// What the problem list calls a failed write of the report.
inline constexpr std::string_view kReportStep = "writing the report";

/// Writes the report of `stats` and `session` (which ends at `end`) beside
/// the statistics file `statsPath` (same name, .html), replacing an older
/// one of that name; returns its path.
Result<std::string> SaveReportBeside(const std::string& statsPath, const Stats& stats,
                                     const CutSession& session,
                                     std::chrono::system_clock::time_point end);

/// Reads the cut logs `paths` and writes their report as a new file
/// report_<local time>.html in `dir` (report_<time>_2.html and so on when
/// the name is taken: nothing is replaced); returns its path. A file that
/// cannot be read, has a damaged line before its last or holds no change is
/// an error naming it.
Result<std::string> WriteReportOfLogs(const std::vector<std::string>& paths,
                                      const std::string& dir);

}  // namespace cutledger
