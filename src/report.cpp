#include "report.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "files.h"
#include "problems.h"
#include "text.h"

namespace cutledger {
namespace {

using namespace std::chrono;
using timePoint = system_clock::time_point;

// Light for paper; the accents are the dashboard's. No font is loaded: the
// system's sans serif and monospace faces are used.
constexpr std::string_view kStyle = R"(
:root{--ink:#1b1d24;--dim:#62677a;--line:#d9dbe3;--tally:#e02030;--accent:#6c5ce7}
*{box-sizing:border-box}
body{margin:0;padding:24px;font:13px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;color:var(--ink);background:#fff}
.page{max-width:1000px;margin:0 auto 32px}
h1{font-size:22px;margin:0 0 2px}
h2{font-size:15px;margin:18px 0 6px;text-transform:uppercase;letter-spacing:.06em;color:var(--accent)}
.sub{color:var(--dim);margin:0 0 12px}
.note{color:var(--tally);margin:6px 0}
.totals{display:grid;grid-template-columns:repeat(3,1fr);gap:8px 16px;margin:12px 0}
.totals div{border-left:3px solid var(--accent);padding:2px 8px}
.totals b{display:block;font:600 18px ui-monospace,SFMono-Regular,Menlo,monospace}
.totals span{color:var(--dim);font-size:11px}
table{border-collapse:collapse;width:100%;font-variant-numeric:tabular-nums}
th,td{padding:4px 6px;border-bottom:1px solid var(--line);text-align:right;white-space:nowrap}
th{font-size:11px;color:var(--dim);font-weight:600}
th:first-child,td:first-child{text-align:left;white-space:normal;overflow-wrap:anywhere}
tfoot td{font-weight:600;border-bottom:none}
.share{display:inline-block;height:8px;background:var(--tally);vertical-align:middle;margin-right:6px}
svg{display:block;width:100%;height:auto}
svg text{font-family:system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif;font-size:11px;fill:var(--ink)}
svg .axis text{fill:var(--dim);font-size:10px}
svg .grid{stroke:var(--line);stroke-width:1}
svg .mix{fill:var(--accent);opacity:.18}
svg .gap{fill:#9aa0b0;opacity:.35}
svg .rhythm{fill:var(--accent)}
.compare{display:grid;grid-template-columns:repeat(auto-fit,minmax(280px,1fr));gap:12px}
@page{size:A4;margin:12mm}
@media print{body{padding:0;font-size:11px}.page{margin:0;max-width:none}
.break{break-before:page}h2{break-after:avoid}table,svg{break-inside:avoid}}
)";

// Colours of the cameras' bars, in the cameras' order.
constexpr std::string_view kColours[] = {"#e02030", "#6c5ce7", "#00a8a9", "#f0a020",
                                         "#2e86de", "#10ac84", "#c44569", "#7f8c8d"};

std::string_view colourOf(size_t row) { return kColours[row % std::size(kColours)]; }

std::string decimal(double value, int digits) {
  std::string text = fmt::format("{:.{}f}", value, digits);
  std::ranges::replace(text, '.', ',');
  return text;
}

double secondsOf(Duration d) { return duration<double>(d).count(); }
double minutesOf(Duration d) { return duration<double, std::ratio<60>>(d).count(); }

// A shot's length as people read it: "12,3 s", "4:05 min", "1:02:03 h".
std::string shotText(Duration d) {
  const double s = secondsOf(d);
  if (s < 60) return decimal(s, 1) + " s";
  const auto whole = duration_cast<seconds>(d).count();
  if (whole < 3600) return fmt::format("{}:{:02} min", whole / 60, whole % 60);
  return fmt::format("{}:{:02}:{:02} h", whole / 3600, whole / 60 % 60, whole % 60);
}

std::tm localOf(timePoint t) {
  time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string dateText(timePoint t) {
  static constexpr std::string_view kDays[] = {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};
  const std::tm tm = localOf(t);
  return fmt::format("{} {:02}.{:02}.{}", kDays[tm.tm_wday], tm.tm_mday, tm.tm_mon + 1,
                     tm.tm_year + 1900);
}

double cutsPerMinute(const ShowFigures& show, int64_t cuts) {
  const double length = minutesOf(show.Length);
  return length > 0 ? static_cast<double>(cuts) / length : 0;
}

// The x position of `t` on a chart from x0 to x1 over the show.
struct timeScale {
  timePoint from;
  double x0, x1, perNs;
  timeScale(const ShowFigures& show, double left, double right)
      : from(show.Start), x0(left), x1(right) {
    const double length = static_cast<double>(std::max<int64_t>(1, show.Length.count()));
    perNs = (right - left) / length;
  }
  double at(timePoint t) const {
    return std::clamp(x0 + static_cast<double>(duration_cast<Duration>(t - from).count()) * perNs,
                      x0, x1);
  }
};

// The time axis under a chart: a line at `y` and ticks at round local times
// ("14:30"), about eight over the show. A show longer than a few days (a
// clock that was far off) gets ticks every few whole days, labelled by
// date: the ticks follow the length, at most kMaxTicks of them.
void timeAxis(std::string& out, const ShowFigures& show, const timeScale& x, double top, double y) {
  static constexpr int64_t kSteps[] = {1, 2, 5, 10, 15, 30, 60, 120, 180, 360, 720, 1440};
  constexpr int kMaxTicks = 16;
  const double length = minutesOf(show.Length);
  int64_t step = kSteps[std::size(kSteps) - 1];
  for (int64_t s : kSteps) {
    if (length / static_cast<double>(s) <= 8) {
      step = s;
      break;
    }
  }
  while (length / static_cast<double>(step) > 8) step *= 2;
  const bool byDate = step >= 1440;
  auto o = std::back_inserter(out);
  fmt::format_to(o,
                 "<g class=\"axis\"><line class=\"grid\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" "
                 "y2=\"{:.1f}\"/>",
                 x.x0, y, x.x1, y);
  // The first round minute at or after the start, in local time.
  std::tm tm = localOf(show.Start);
  const int64_t startMinute = tm.tm_hour * 60 + tm.tm_min;
  const int64_t first = (startMinute / step) * step;
  const auto stepTime = duration_cast<system_clock::duration>(minutes(step));
  auto tick = show.Start - seconds(tm.tm_sec) - minutes(startMinute - first);
  if (tick < show.Start) tick += stepTime;
  const auto end = show.Start + show.Length;
  for (int n = 0; n < kMaxTicks && tick <= end; ++n) {
    const double at = x.at(tick);
    const std::tm t = localOf(tick);
    const std::string label =
        byDate ? fmt::format("{:02}.{:02}.{}", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900)
               : fmt::format("{:02}:{:02}", t.tm_hour, t.tm_min);
    fmt::format_to(
        o,
        "<line class=\"grid\" x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\"/>"
        "<text x=\"{0:.1f}\" y=\"{3:.1f}\" text-anchor=\"middle\">{4}</text>",
        at, top, y + 4, y + 15, label);
    if (end - tick < stepTime) break;  // the next tick is past the end (and past no limit)
    tick += stepTime;
  }
  out += "</g>";
}

// The timeline: one row per camera with its stretches on air as bars, the
// mixes as bands where the bars overlap, the gaps greyed. Bars closer than
// half a unit merge into one (the chart is 800 units wide), so that a long
// show draws what can be seen, not every cut.
void timelineChart(std::string& out, const ShowFigures& show) {
  constexpr double kWidth = 800, kLabel = 130, kRow = 22, kBar = 14, kTop = 4;
  const double rowsEnd = kTop + kRow * static_cast<double>(show.Cameras.size());
  const double height = rowsEnd + 22;
  const timeScale x(show, kLabel, kWidth - 20);
  auto o = std::back_inserter(out);
  fmt::format_to(o, "<svg viewBox=\"0 0 {} {:.0f}\" role=\"img\" aria-label=\"Zeitleiste\">",
                 kWidth, height);
  for (const auto& gap : show.Gaps) {
    fmt::format_to(o,
                   "<rect class=\"gap\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{:.0f}\">"
                   "<title>Keine Daten {} bis {}</title></rect>",
                   x.at(gap.From), kTop, std::max(0.5, x.at(gap.To) - x.at(gap.From)),
                   rowsEnd - kTop, LocalClockTime(gap.From), LocalClockTime(gap.To));
  }
  double lastMix = -1;
  for (const auto& mix : show.Mixes) {
    const double from = x.at(mix.From), to = std::max(from + 0.5, x.at(mix.To));
    if (from < lastMix) continue;
    lastMix = to + 0.5;
    fmt::format_to(o,
                   "<rect class=\"mix\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{:.0f}\">"
                   "<title>Mischung {}, {}</title></rect>",
                   from, kTop, to - from, rowsEnd - kTop, LocalClockTime(mix.From),
                   shotText(duration_cast<Duration>(mix.To - mix.From)));
  }
  for (size_t row = 0; row < show.Cameras.size(); ++row) {
    const CameraFigures& camera = show.Cameras[row];
    const double y = kTop + kRow * static_cast<double>(row);
    fmt::format_to(o, "<text x=\"0\" y=\"{:.1f}\">{}</text><g fill=\"{}\">", y + kBar - 2,
                   XmlEscape(camera.Name), colourOf(row));
    const auto& spans = camera.OnAirSpans;
    for (size_t i = 0; i < spans.size();) {
      const double from = x.at(spans[i].From);
      double to = x.at(spans[i].To);
      size_t j = i + 1;
      while (j < spans.size() && x.at(spans[j].From) - to < 0.5) to = x.at(spans[j++].To);
      fmt::format_to(o, "<rect x=\"{:.2f}\" y=\"{:.1f}\" width=\"{:.2f}\" height=\"{}\">", from,
                     y + (kRow - kBar) / 2 - 2, std::max(0.5, to - from), kBar);
      if (j == i + 1) {
        fmt::format_to(o, "<title>{} {}, {}</title>", XmlEscape(camera.Name),
                       LocalClockTime(spans[i].From),
                       shotText(duration_cast<Duration>(spans[i].To - spans[i].From)));
      }
      out += "</rect>";
      i = j;
    }
    out += "</g>";
  }
  timeAxis(out, show, x, kTop, rowsEnd + 2);
  out += "</svg>";
}

// The smallest of 1, 2, 5 times a power of ten at or above `value`.
double niceCeiling(double value) {
  if (value <= 0) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= value) return m * power;
  }
  return 10 * power;
}

// Cuts per minute over the show, as bars per bucket.
void rhythmChart(std::string& out, const ShowFigures& show) {
  constexpr double kWidth = 800, kLeft = 40, kTop = 8, kPlot = 150;
  double peak = 0;
  for (const auto& b : show.Rhythm.Buckets) peak = std::max(peak, b.PerMinute);
  const double top = niceCeiling(peak);
  const timeScale x(show, kLeft, kWidth - 20);
  const double base = kTop + kPlot;
  auto o = std::back_inserter(out);
  fmt::format_to(o,
                 "<svg viewBox=\"0 0 {} {:.0f}\" role=\"img\" aria-label=\"Schnittrhythmus\">"
                 "<g class=\"axis\">",
                 kWidth, base + 22);
  for (double part : {0.5, 1.0}) {
    const double y = base - kPlot * part;
    fmt::format_to(o,
                   "<line class=\"grid\" x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\"/>"
                   "<text x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>",
                   kLeft, y, kWidth - 20, y, kLeft - 4, y + 4,
                   decimal(top * part, std::fmod(top * part, 1.0) != 0 ? 1 : 0));
  }
  out += "</g><g class=\"rhythm\">";
  for (const auto& b : show.Rhythm.Buckets) {
    const double from = x.at(b.From), to = x.at(b.To);
    const double h = kPlot * b.PerMinute / top;
    fmt::format_to(o,
                   "<rect x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" height=\"{:.2f}\">"
                   "<title>{} bis {}: {} Schnitte, {} pro Minute</title></rect>",
                   from + 0.3, base - h, std::max(0.3, to - from - 0.6), h, LocalClockTime(b.From),
                   LocalClockTime(b.To), b.Cuts, decimal(b.PerMinute, 1));
  }
  out += "</g>";
  timeAxis(out, show, x, kTop, base);
  out += "</svg>";
}

void totalsBlock(std::string& out, const ShowFigures& show) {
  auto item = [&](std::string_view label, const std::string& value) {
    fmt::format_to(std::back_inserter(out), "<div><b>{}</b><span>{}</span></div>", value, label);
  };
  out += "<div class=\"totals\">";
  item("Schnitte", std::to_string(show.TotalCuts));
  item("Schnitte pro Minute", decimal(cutsPerMinute(show, show.TotalCuts), 2));
  item("\xC3\x98 zwischen Schnitten", FormatDuration(show.AvgBetween));
  item("Beginn (erster Schnitt)", show.Started ? LocalClockTime(show.Start) : "-");
  item("Ende", LocalClockTime(show.End));
  item("Dauer", FormatDuration(show.Length));
  out += "</div>";
}

void camerasTable(std::string& out, const ShowFigures& show) {
  auto o = std::back_inserter(out);
  out +=
      "<table><thead><tr><th>Kamera</th><th>Schnitte</th><th>Auf Sendung</th><th>Anteil</th>"
      "<th>Einstellungen</th><th>\xC3\x98 Einstellung</th><th>L\xC3\xA4ngste</th>"
      "<th>K\xC3\xBCrzeste</th><th>Median</th></tr></thead><tbody>";
  Duration onAir{0};
  int64_t cuts = 0, shots = 0;
  for (size_t row = 0; row < show.Cameras.size(); ++row) {
    const CameraFigures& c = show.Cameras[row];
    onAir += std::min(c.OnAir, Duration::max() - onAir);  // saturated, never wrapped round
    cuts += c.Cuts;
    shots += c.Shots.Count;
    const bool any = c.Shots.Count > 0;
    fmt::format_to(o,
                   "<tr><td>{}</td><td>{}</td><td>{}</td><td><span class=\"share\" "
                   "style=\"width:{:.0f}px;background:{}\"></span>{} %</td><td>{}</td><td>{}</td>"
                   "<td>{}</td><td>{}</td><td>{}</td></tr>",
                   XmlEscape(c.Name), c.Cuts, FormatDuration(c.OnAir),
                   std::clamp(c.Share, 0.0, 100.0) * 0.6, colourOf(row), decimal(c.Share, 1),
                   c.Shots.Count, any ? shotText(c.Shots.Average) : "-",
                   any ? shotText(c.Shots.Longest) : "-", any ? shotText(c.Shots.Shortest) : "-",
                   any ? shotText(c.Shots.Median) : "-");
  }
  fmt::format_to(
      o,
      "</tbody><tfoot><tr><td>Kameras zusammen</td><td>{}</td><td>{}</td><td>{} %</td>"
      "<td>{}</td><td colspan=\"4\"></td></tr></tfoot></table>",
      cuts, FormatDuration(onAir),
      decimal(show.Length.count() > 0 ? 100 * secondsOf(onAir) / secondsOf(show.Length) : 0, 1),
      shots);
}

void showSection(std::string& out, const ShowFigures& show, bool first) {
  auto o = std::back_inserter(out);
  fmt::format_to(o, "<section class=\"page{}\"><h1>Sendebericht {}</h1><p class=\"sub\">{}</p>",
                 first ? "" : " break", dateText(show.Started ? show.Start : show.End),
                 XmlEscape(show.Title));
  if (!show.Started) out += "<p class=\"note\">Kein Schnitt in dieser Sitzung.</p>";
  if (show.Unclosed) {
    out +=
        "<p class=\"note\">Die Sitzung wurde nicht sauber beendet; sie endet hier mit der "
        "letzten Zeile des Schnittprotokolls.</p>";
  }
  if (show.Dropped > 0) {
    fmt::format_to(o,
                   "<p class=\"note\">Die \xC3\xA4ltesten {} Ereignisse waren nicht mehr im "
                   "Speicher: Einstellungen, Zeitleiste und Rhythmus beginnen danach.</p>",
                   show.Dropped);
  }
  totalsBlock(out, show);
  out += "<h2>Kameras</h2>";
  camerasTable(out, show);
  out += "</section>";
  if (!show.Started) return;  // no time line without a session
  out += "<section class=\"page break\"><h2>Zeitleiste</h2>";
  timelineChart(out, show);
  out += "<h2>Schnittrhythmus (Schnitte pro Minute)</h2>";
  rhythmChart(out, show);
  out += "</section>";
}

// The comparison: per show its length and pace, then per camera (matched by
// name) its share, its cuts per minute and its average shot in each show.
void comparisonSection(std::string& out, const std::vector<ShowFigures>& shows) {
  auto o = std::back_inserter(out);
  std::vector<std::string> names;
  for (const auto& show : shows) {
    for (const auto& c : show.Cameras) {
      if (std::ranges::find(names, c.Name) == names.end()) names.push_back(c.Name);
    }
  }
  out +=
      "<section class=\"page break\"><h1>Vergleich der "
      "Sendungen</h1><table><thead><tr><th>Sendung</th>";
  out +=
      "<th>Beginn</th><th>Dauer</th><th>Schnitte</th><th>Schnitte pro Minute</th>"
      "<th>\xC3\x98 zwischen Schnitten</th></tr></thead><tbody>";
  for (const auto& show : shows) {
    fmt::format_to(
        o, "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>",
        XmlEscape(show.Title),
        show.Started ? dateText(show.Start) + " " + LocalClockTime(show.Start) : std::string("-"),
        FormatDuration(show.Length), show.TotalCuts,
        decimal(cutsPerMinute(show, show.TotalCuts), 2), FormatDuration(show.AvgBetween));
  }
  out += "</tbody></table>";
  // One table per figure: cameras down, shows across.
  auto table = [&](std::string_view title, auto value) {
    fmt::format_to(o, "<div><h2>{}</h2><table><thead><tr><th>Kamera</th>", title);
    for (size_t k = 0; k < shows.size(); ++k) fmt::format_to(o, "<th>{}</th>", k + 1);
    out += "</tr></thead><tbody>";
    for (const auto& name : names) {
      fmt::format_to(o, "<tr><td>{}</td>", XmlEscape(name));
      for (const auto& show : shows) {
        auto it = std::ranges::find(show.Cameras, name, &CameraFigures::Name);
        out += "<td>" + (it == show.Cameras.end() ? std::string("-") : value(show, *it)) + "</td>";
      }
      out += "</tr>";
    }
    out += "</tbody></table></div>";
  };
  out += "<p class=\"sub\">Spalten 1 bis " + std::to_string(shows.size()) +
         ": die Sendungen in der Reihenfolge oben.</p><div class=\"compare\">";
  table("Anteil auf Sendung",
        [](const ShowFigures&, const CameraFigures& c) { return decimal(c.Share, 1) + " %"; });
  table("Schnitte pro Minute", [](const ShowFigures& show, const CameraFigures& c) {
    return decimal(cutsPerMinute(show, c.Cuts), 2);
  });
  table("\xC3\x98 Einstellung", [](const ShowFigures&, const CameraFigures& c) {
    return c.Shots.Count > 0 ? shotText(c.Shots.Average) : std::string("-");
  });
  out += "</div></section>";
}

std::string htmlTitle(const std::vector<ShowFigures>& shows) {
  const ShowFigures& show = shows.front();
  const std::string when = dateText(show.Started ? show.Start : show.End);
  if (shows.size() == 1) return "Sendebericht " + when;
  return fmt::format("Vergleich von {} Sendungen ab {}", shows.size(), when);
}

}  // namespace

std::string WriteReport(const std::vector<ShowFigures>& shows) {
  std::string out;
  out.reserve(64 * 1024);
  out +=
      "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  out += shows.empty() ? std::string("Sendebericht") : htmlTitle(shows);
  out += "</title><style>";
  out += kStyle;
  out += "</style></head><body>";
  for (size_t k = 0; k < shows.size(); ++k) showSection(out, shows[k], k == 0);
  if (shows.size() > 1) comparisonSection(out, shows);
  out += "</body></html>\n";
  return out;
}

Result<std::string> SaveReportBeside(const std::string& statsPath, const Stats& stats,
                                     const CutSession& session, timePoint end) {
  std::string path = statsPath;
  if (path.ends_with(".json")) path.resize(path.size() - 5);
  path += ".html";
  auto written = WriteFileAtomic(path, WriteReport({ShowFiguresOf(stats, session, end)}));
  ReportStep(kReportStep, written);
  if (!written) return FailWrap("writing report", written.error());
  return path;
}

Result<std::string> WriteReportOfLogs(const std::vector<std::string>& paths,
                                      const std::string& dir) {
  std::vector<ShowFigures> shows;
  for (const auto& path : paths) {
    auto log = ReadCutLogFile(path);
    if (!log) return FailWrap("reading cut log", log.error());
    if (std::ranges::none_of(log->events, [](const CutEvent& e) { return !e.gap; })) {
      return Fail("reading cut log: {}: no change of the program in it", path);
    }
    shows.push_back(ShowFiguresOfLog(*log, std::filesystem::path(path).filename().string()));
  }
  const std::string html = WriteReport(shows);
  const std::string stamp = FileStamp(system_clock::now(), 'T');
  for (int n = 1;; ++n) {
    const std::string name =
        n == 1 ? fmt::format("report_{}.html", stamp) : fmt::format("report_{}_{}.html", stamp, n);
    const std::string path = JoinPath(dir, name);
    auto r = WriteNewFile(path, html);
    if (r) return path;
    if (r.error().Code() != std::errc::file_exists || n >= 1000) {
      return FailWrap("writing report", r.error());
    }
  }
}

}  // namespace cutledger
