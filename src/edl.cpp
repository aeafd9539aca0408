#include "edl.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "files.h"
#include "problems.h"
#include "report.h"
#include "text.h"
#include "timeline.h"

namespace cutledger {
namespace {

using namespace std::chrono;

constexpr EdlRate kRates[] = {
    {"23.976", 24000, 1001, 24, false}, {"24", 24, 1, 24, false}, {"25", 25, 1, 25, false},
    {"29.97", 30000, 1001, 30, true},   {"30", 30, 1, 30, false}, {"50", 50, 1, 50, false},
    {"59.94", 60000, 1001, 60, true},   {"60", 60, 1, 60, false},
};

// What the record side shows for an event: the program input and its name. A
// program without an input number of its own (a source's scene, numbered
// below zero) shows a camera on air in it: the one this change put on air,
// else the one shown before if it still is, else the first; where no camera is
// on air, "no camera".
struct programSource {
  int64_t input = 0;
  std::string name;
  bool camera = false;
};

programSource sourceOf(const CutEvent& event, const CutEvent* before, int64_t shownBefore) {
  const size_t n = std::min(event.live.size(), event.cameras.size());
  for (size_t i = 0; i < n; ++i) {
    if (event.live[i] == event.program) return {event.program, event.cameras[i], true};
  }
  if (event.program >= 0) return {event.program, fmt::format("input {}", event.program), false};
  if (n == 0) return {event.program, "no camera", false};
  auto wasLive = [&](int64_t id) {
    return before != nullptr && std::ranges::find(before->live, id) != before->live.end();
  };
  size_t pick = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!wasLive(event.live[i])) return {event.live[i], event.cameras[i], true};
    if (event.live[i] == shownBefore) pick = i;
  }
  return {event.live[pick], event.cameras[pick], true};
}

// Local midnight of the day `t` falls on.
system_clock::time_point localMidnight(system_clock::time_point t) {
  time_t secs = system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&tm));
}

// Whole frames at the real rate from `origin` to `t` (never negative).
int64_t framesSince(system_clock::time_point origin, system_clock::time_point t,
                    const EdlRate& rate) {
  int64_t ns = duration_cast<nanoseconds>(t - origin).count();
  if (ns < 0) ns = 0;
  int64_t secs = ns / 1'000'000'000, rest = ns % 1'000'000'000;
  return (secs * rate.num + rest * rate.num / 1'000'000'000) / rate.den;
}

// Shots in the order of the events, each ending where the next begins. A
// change that ends a transition begins its shot (and the dissolve) where the
// transition began: at the first of the "mix" events just before it that
// still showed the outgoing program. Where the wall clock stepped back, the
// times are held at the latest one until the clock has caught up.
std::vector<ProgramShot> rawShots(const CutSession& session, system_clock::time_point end,
                                  const EdlRate& rate) {
  const auto& events = session.events;
  std::vector<system_clock::time_point> held(events.size());
  std::vector<nanoseconds> step(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    held[i] = events[i].time;
    if (i == 0) continue;
    if (events[i].time < events[i - 1].time) step[i] = events[i - 1].time - events[i].time;
    held[i] = std::max(held[i], held[i - 1]);
  }
  const auto origin = localMidnight(held.front());
  auto frame = [&](system_clock::time_point t) { return framesSince(origin, t, rate); };

  std::vector<ProgramShot> shots;
  size_t begun = 0;  // index of the event that began the current shot
  for (size_t i = 0; i < events.size(); ++i) {
    // A gap in the log (nothing known on air) is a shot of its own, and the
    // first event after it begins a new one whatever its program.
    const bool afterGap = events[begun].gap;
    const programSource source = sourceOf(events[i], i > 0 ? &events[i - 1] : nullptr,
                                          shots.empty() ? 0 : shots.back().input);
    if (i == 0 || events[i].gap || afterGap || source.input != shots.back().input) {
      ProgramShot s;
      s.gap = events[i].gap;
      s.lost = events[i].lost;
      if (!s.gap) {
        s.input = source.input;
        s.name = source.name;
        s.camera = source.camera;
      }
      s.in = s.cut = frame(held[i]);
      // A transition seen before a gap did not run on into what follows it.
      if (i > 0 && events[i].mix && !afterGap && !s.gap) {
        for (size_t j = i - 1; j > begun && events[j].mix; --j) s.in = frame(held[j]);
      }
      shots.push_back(std::move(s));
      begun = i;
    }
    shots.back().clockStep += step[i];
  }
  for (size_t k = 0; k < shots.size(); ++k) {
    shots[k].out = k + 1 < shots.size() ? shots[k + 1].in : std::max(frame(end), shots[k].cut);
  }
  return shots;
}

// An input number as a reel of its own, "IN12"; such names are kept for it.
std::string inputReel(int64_t input) {
  std::string number = input >= 0 ? std::to_string(input) : "";
  return number.empty() || number.size() > 6 ? "AX" : "IN" + number;
}

bool isInputReel(std::string_view reel) {
  return reel.size() > 2 && reel.starts_with("IN") &&
         reel.find_first_not_of("0123456789", 2) == std::string_view::npos;
}

// "NAME_<input>" from a shared reel name, when it fits in 8 characters.
std::string numberedReel(std::string_view base, int64_t input) {
  if (base.empty() || input < 0) return "";
  const std::string suffix = fmt::format("_{}", input);
  if (suffix.size() >= 8) return "";
  std::string stem(base.substr(0, 8 - suffix.size()));
  while (!stem.empty() && stem.back() == '_') stem.pop_back();
  return stem.empty() ? "" : stem + suffix;
}

std::string eventLine(size_t number, std::string_view reel, std::string_view transition,
                      std::string_view length, const std::string& in, const std::string& out) {
  return fmt::format("{:03}  {:<8} {:<5} {:<4} {:>3} {} {} {} {}\n", number, reel, "V", transition,
                     length, in, out, in, out);
}

std::string clipName(std::string_view side, std::string_view name) {
  return fmt::format("* {} CLIP NAME: {}\n", side, EscapeControls(name));
}

std::string clockNote(nanoseconds step) {
  if (step <= nanoseconds(0)) return "";
  return fmt::format("* CLOCK STEPPED BACK {:.3f} S: TIMES HELD UNTIL IT CAUGHT UP\n",
                     duration<double>(step).count());
}

}  // namespace

std::optional<EdlRate> ParseEdlRate(std::string_view text) {
  for (const auto& rate : kRates) {
    if (rate.name == text) return rate;
  }
  return std::nullopt;
}

EdlRate DefaultEdlRate() { return *ParseEdlRate("25"); }

std::string FormatTimecode(int64_t frames, const EdlRate& rate) {
  if (rate.drop) {
    // Drop-frame numbering skips the first labels (2 at 29.97, 4 at 59.94) of
    // every minute except each tenth, so the labels keep up with the clock.
    const int64_t dropped = rate.nominal / 15;
    const int64_t perMinute = rate.nominal * 60 - dropped;
    const int64_t perTenMinutes = rate.nominal * 600 - dropped * 9;
    int64_t tens = frames / perTenMinutes, rest = frames % perTenMinutes;
    frames += dropped * 9 * tens;
    if (rest > dropped) frames += dropped * ((rest - dropped) / perMinute);
  }
  const int64_t n = rate.nominal;
  return fmt::format("{:02}:{:02}:{:02}{}{:02}", frames / (n * 3600), frames / (n * 60) % 60,
                     frames / n % 60, rate.drop ? ';' : ':', frames % n);
}

int64_t FramesPerDay(const EdlRate& rate) {
  const int64_t droppedPerHour = rate.drop ? rate.nominal / 15 * 54 : 0;
  return 24 * (int64_t{rate.nominal} * 3600 - droppedPerHour);
}

std::string ReelName(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kSpelled[] = {
      {"ä", "AE"}, {"ö", "OE"}, {"ü", "UE"}, {"Ä", "AE"}, {"Ö", "OE"}, {"Ü", "UE"}, {"ß", "SS"},
  };
  std::string reel;
  auto add = [&](char c) {
    if (c == '_' && (reel.empty() || reel.back() == '_')) return;
    reel += c;
  };
  for (size_t i = 0; i < name.size();) {
    bool matched = false;
    for (const auto& [from, to] : kSpelled) {
      if (name.substr(i).starts_with(from)) {
        for (char c : to) add(c);
        i += from.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    char c = name[i++];
    if (c >= 'a' && c <= 'z')
      add(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      add(c);
    else if (c == ' ' || c == '-' || c == '_' || c == '.')
      add('_');
  }
  if (reel.size() > 8) reel.resize(8);
  while (!reel.empty() && reel.back() == '_') reel.pop_back();
  return reel;
}

std::vector<ProgramShot> ProgramShots(const CutSession& session, system_clock::time_point end,
                                      const EdlRate& rate) {
  if (session.events.empty()) return {};
  std::vector<ProgramShot> shots;
  nanoseconds carried{0};  // the clock step of a shot that left no frame
  for (auto& s : rawShots(session, end, rate)) {
    if (s.out <= s.in) {
      carried += s.clockStep;
      continue;
    }
    s.clockStep += carried;
    carried = nanoseconds(0);
    if (!shots.empty() && shots.back().gap == s.gap && shots.back().input == s.input) {
      // A shot in between left no frame: the same input (or gap) goes on.
      shots.back().out = s.out;
      shots.back().clockStep += s.clockStep;
      shots.back().lost += s.lost;
      continue;
    }
    shots.push_back(std::move(s));
  }
  return shots;
}

std::map<int64_t, std::string> AssignReels(const std::vector<CameraConfig>& cameras,
                                           const std::vector<ProgramShot>& shots) {
  std::map<int64_t, std::string> wanted;  // a usable reel from the name, or empty
  auto consider = [&](int64_t input, std::string_view name, bool camera) {
    if (wanted.contains(input)) return;
    std::string reel = camera ? ReelName(name) : "";
    // AX (auxiliary) and BL (black) mean something else in a list.
    if (reel == "AX" || reel == "BL" || isInputReel(reel)) reel.clear();
    wanted[input] = reel;
  };
  for (const auto& c : cameras) consider(c.ID, c.Name, true);
  for (const auto& s : shots) {
    if (!s.gap) consider(s.input, s.name, s.camera);
  }

  std::map<std::string, int> uses;
  for (const auto& [input, reel] : wanted) {
    if (!reel.empty()) ++uses[reel];
  }
  std::set<std::string> taken;
  for (const auto& [reel, n] : uses) {
    if (n == 1) taken.insert(reel);
  }
  std::map<int64_t, std::string> reels;
  for (const auto& [input, reel] : wanted) {
    if (!reel.empty() && uses[reel] == 1) {
      reels[input] = reel;
      continue;
    }
    std::string numbered = numberedReel(reel, input);
    if (numbered.empty() || taken.contains(numbered)) numbered = inputReel(input);
    taken.insert(numbered);
    reels[input] = numbered;
  }
  return reels;
}

std::vector<std::string> WriteEDLParts(const CutSession& session,
                                       const std::vector<CameraConfig>& cameras,
                                       system_clock::time_point end, const EdlRate& rate) {
  auto shots = ProgramShots(session, end, rate);
  auto reels = AssignReels(cameras, shots);
  const int64_t day = FramesPerDay(rate);

  // A mix longer than a list can write, or one across midnight, where a new
  // list begins, becomes a cut at its midpoint.
  std::vector<std::string> notes(shots.size());
  for (size_t i = 1; i < shots.size(); ++i) {
    ProgramShot& s = shots[i];
    const int64_t length = s.cut - s.in;
    if (length > kMaxEdlDissolve || (length > 0 && s.in / day != s.cut / day)) {
      const int64_t mid = s.in + length / 2;
      shots[i - 1].out = s.in = s.cut = mid;
      notes[i] = fmt::format("* MIX OF {} FRAMES WRITTEN AS A CUT AT ITS MIDPOINT\n", length);
    }
  }

  struct list {
    int64_t day;
    int events = 0;
    std::string body;
  };
  std::vector<list> lists;
  for (size_t i = 0; i < shots.size(); ++i) {
    const ProgramShot& s = shots[i];
    // A shot across several midnights is written in the list of the day it
    // begins and in that of the day it ends; the whole days between are its
    // too, said by a note in both. So the lists follow the shots, never the
    // calendar: a clock that jumped years ahead makes two lists, not one per
    // day in between.
    const int64_t firstDay = s.in / day, lastDay = s.out > s.in ? (s.out - 1) / day : firstDay;
    const int64_t wholeDays = std::max<int64_t>(0, lastDay - firstDay - 1);
    for (int64_t from = s.in; from < s.out;) {
      const int64_t d = from / day, dayEnd = (d + 1) * day;
      const int64_t to = std::min(s.out, dayEnd);
      const bool first = from == s.in;
      // Timecode ends with the day's last frame; midnight begins a new list.
      const int64_t shownTo = std::min(to, dayEnd - 1);
      const int64_t pieceFrom = from;
      from = wholeDays > 0 && d == firstDay ? lastDay * day : to;
      if (shownTo <= pieceFrom) continue;
      if (lists.empty() || lists.back().day != d || lists.back().events == kMaxEdlEvents) {
        lists.push_back({d, 0, ""});
      }
      list& l = lists.back();
      auto tc = [&](int64_t f) { return FormatTimecode(f - d * day, rate); };
      std::string through;
      if (wholeDays > 0) {
        const std::string days = fmt::format("{} DAY{}", wholeDays, wholeDays == 1 ? "" : "S");
        through = d == firstDay
                      ? fmt::format("* CONTINUES THROUGH {} INTO THE NEXT LIST\n", days)
                      : fmt::format("* CONTINUED THROUGH {} FROM THE LIST BEFORE\n", days);
      }
      if (s.gap) {
        // No event: the record side stays empty where nothing is known.
        l.body += fmt::format("* GAP {} TO {}: NOTHING RECORDED", tc(pieceFrom), tc(shownTo));
        l.body += s.lost > 0 && first ? fmt::format(" ({} EVENTS LOST)\n", s.lost) : "\n";
        l.body += through;
        continue;
      }
      const int number = ++l.events;
      if (first && i > 0 && s.cut > s.in) {
        // A dissolve: the outgoing source for no time, then the incoming one.
        const ProgramShot& prev = shots[i - 1];
        l.body += eventLine(number, reels[prev.input], "C", "", tc(pieceFrom), tc(pieceFrom));
        l.body += eventLine(number, reels[s.input], "D", fmt::format("{:03}", s.cut - s.in),
                            tc(pieceFrom), tc(shownTo));
        l.body += clipName("FROM", prev.name) + clipName("TO", s.name);
      } else {
        l.body += eventLine(number, reels[s.input], "C", "", tc(pieceFrom), tc(shownTo));
        l.body += clipName("FROM", s.name);
      }
      if (first) l.body += notes[i] + clockNote(s.clockStep);
      l.body += through;
    }
  }
  if (lists.empty()) lists.push_back({0, 0, ""});

  const std::string title = CutLogName(session.start, "");
  const std::string_view fcm = rate.drop ? "DROP FRAME" : "NON-DROP FRAME";
  std::vector<std::string> parts;
  for (size_t k = 0; k < lists.size(); ++k) {
    const std::string part =
        lists.size() > 1 ? fmt::format(" PART {} OF {}", k + 1, lists.size()) : "";
    parts.push_back(fmt::format("TITLE: {}{}\nFCM: {}\n\n", title, part, fcm) + lists[k].body);
  }
  return parts;
}

std::string EdlPartName(std::string_view base, size_t part) {
  return part <= 1 ? fmt::format("{}.edl", base) : fmt::format("{}_part{}.edl", base, part);
}

Result<std::string> SaveEDLBeside(const std::string& statsPath, const CutSession& session,
                                  const std::vector<CameraConfig>& cameras,
                                  system_clock::time_point end) {
  std::string base = statsPath;
  if (base.ends_with(".json")) base.resize(base.size() - 5);
  const EdlRate rate = DefaultEdlRate();
  auto parts = WriteEDLParts(session, cameras, end, rate);
  for (size_t k = 0; k < parts.size(); ++k) {
    auto written = WriteFileAtomic(EdlPartName(base, k + 1), parts[k]);
    ReportStep("writing the edit list", written);
    if (!written) return FailWrap("writing edl", written.error());
  }
  // Parts of an earlier, longer session saved under the same name go with it.
  for (size_t k = parts.size() + 1;; ++k) {
    std::error_code ec;
    if (!std::filesystem::remove(EdlPartName(base, k), ec)) break;
  }
  auto xml = WriteFileAtomic(base + ".xml", WriteTimelineXML(session, cameras, end, rate));
  auto otio =
      xml ? WriteFileAtomic(base + ".otio", WriteTimelineOTIO(session, cameras, end, rate)) : xml;
  ReportStep("writing the timelines", otio);
  if (!otio) return FailWrap("writing timeline", otio.error());
  return EdlPartName(base, 1);
}

namespace {

std::vector<CameraConfig> camerasOf(const Stats& stats) {
  std::vector<CameraConfig> cameras;
  for (const auto& c : stats.Cameras) cameras.push_back({c.ID, c.Name});
  return cameras;
}

// The exports and the report beside a statistics file just saved from
// `stats`. The statistics file stays whatever fails here.
Result<std::string> withEDL(Result<std::string> saved, const Stats& stats,
                            const CutSession& session) {
  if (!saved) return saved;
  const auto end = system_clock::now();
  if (auto edl = SaveEDLBeside(*saved, session, camerasOf(stats), end); !edl) {
    return std::unexpected(edl.error());
  }
  if (auto report = SaveReportBeside(*saved, stats, session, end); !report) {
    return std::unexpected(report.error());
  }
  return saved;
}

}  // namespace

Result<std::string> SaveStatsWithEDL(const std::string& outputDir, Stats stats,
                                     const CutSession& session) {
  const Stats figures = stats;
  return withEDL(SaveStats(outputDir, std::move(stats)), figures, session);
}

Result<std::string> SaveCurrentStatsWithEDL(const std::string& outputDir, Stats stats,
                                            const CutSession& session) {
  const Stats figures = stats;
  return withEDL(SaveCurrentStats(outputDir, std::move(stats)), figures, session);
}

}  // namespace cutledger
