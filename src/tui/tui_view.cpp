// The main screen: title with the connection state, the camera table, totals,
// the session line, the prompt or status line, the help line and the footer.

#include <fmt/format.h>

#include "text.h"
#include "tui/styles.h"
#include "tui/tui.h"
#include "version.h"

namespace cutledger {

namespace {

// The constant is built once from 68 box-drawing characters, each three bytes in UTF-8, so the
// string is 204 bytes but 68 columns wide.
const std::string kSeparator = [] {
  std::string s;
  for (int i = 0; i < 68; i++) s += "\u2500";
  return s;
}();

// The constant also serves as the help line for every mode without a case of its own in View's
// switch; "  [c] reconnect" is appended after a failed connection.
const char* kNormalHelp =
    "  [j/k] navigate  [e] edit name  [i] edit id  [a] add  [d] delete  [s] save  [r] reset  "
    "[S] settings  [q] quit";

// An OSC 8 hyperlink whose visible text is the address itself.
std::string hyperlink(const std::string& url) {
  // OSC 8 first opens a link with the address, then shows the address as the text, then closes the
  // link with an empty address; each part ends in ESC backslash.
  return "\x1b]8;;" + url + "\x1b\\" + url + "\x1b]8;;\x1b\\";
}

}  // namespace

std::string model::View() const {
  if (quitting) return "";
  std::string out;
  out.reserve(4096);

  // Title and connection indicator.
  std::string indicator;
  // The order of checks matters: connecting outranks a stored error, and only when neither holds
  // does the tracker choose between Connected and Waiting.
  if (connecting) {
    indicator = statusStyle.Render("Connecting...");
  } else if (connErr) {
    indicator = disconnStyle.Render("Disconnected");
  } else if (tracker->IsConnected()) {
    indicator = connStyle.Render("Connected");
  } else {
    indicator = statusStyle.Render("Waiting for data...");
  }
  out += titleStyle.Render("Shotrally") + "  " + indicator + "\n";
  out += kSeparator + "\n\n";

  // The table.
  out +=
      headerStyle.Render(fmt::format(
          "   {} {} {} {} {} {}", PadRight("ID", 4), PadRight("Camera", 20), PadRight("Status", 8),
          PadRight("Duration", 12), PadRight("Cuts", 8), PadRight("  %", 6))) +
      "\n";
  for (size_t i = 0; i < stats.Cameras.size(); i++) {
    const CameraStat& cam = stats.Cameras[i];
    // The cursor may point past the last row; then no row is marked.
    bool selected = int(i) == cursor;
    std::string marker = selected ? cursorStyle.Render("> ") : "  ";
    std::string id = PadRight(std::to_string(cam.ID), 4);
    std::string name = PadRight(cam.Name, 20);
    // While editing, the cell shows the padded buffer plus an underscore, which makes it one
    // character wider and moves the rest of the row right.
    if (selected && mode == modeEditID) id = editStyle.Render(PadRight(editBuf, 4) + "_");
    if (selected && mode == modeEditName) name = editStyle.Render(PadRight(editBuf, 20) + "_");
    // Both status texts are six characters wide, so the columns after them line up.
    std::string status = cam.IsLive ? liveStyle.Render(" LIVE ") : dimStyle.Render("  off ");
    out += fmt::format("{} {} {} {}  {} {} {:5.1f}%\n", marker, id, name, status,
                       PadRight(FormatDuration(cam.OnAirDuration), 12),
                       PadRight(std::to_string(cam.CutCount), 8), cam.OnAirPercentage);
  }
  // The row being added appears below the table; in the ID step only the ID part is styled, and
  // the name shows as typed.
  if (mode == modeAddName) {
    out += cursorStyle.Render("> ") + editStyle.Render("     " + PadRight(editBuf, 20) + "_") +
           "  (enter name)\n";
  } else if (mode == modeAddID) {
    out += cursorStyle.Render("> ") + "     " + PadRight(addName, 20) + " " +
           editStyle.Render("ID: " + editBuf + "_") + "\n";
  }
  out += "\n" + kSeparator + "\n";

  // Totals and the session line.
  out +=
      fmt::format("  Total cuts: {}  Avg between cuts: {}\n",
                  PadRight(std::to_string(stats.TotalCuts), 10), FormatDuration(stats.AvgBetween));
  out += "  Session started: " + LocalClockTime(stats.SessionStart);
  if (!config.ResetTime.empty()) out += "    Auto-reset at: " + config.ResetTime;
  out += "    Dashboard: " + hyperlink(fmt::format("http://localhost:{}", config.WebPort)) + "\n";
  out += kSeparator + "\n\n";

  // Prompt or status, then help.
  if (mode == modeConfirmDelete) {
    // selectedRow may return null when the cursor is out of range; then the prompt is left out and
    // only the help line shows.
    if (const CameraStat* row = selectedRow()) {
      out +=
          errorStyle.Render(fmt::format("  Delete camera {} (ID {})? [y] confirm  [n/esc] cancel",
                                        Quote(row->Name), row->ID)) +
          "\n";
    }
  } else if (mode == modeConfirmReset) {
    out += errorStyle.Render("  Reset all stats? [r] confirm  [n/esc] cancel") + "\n";
  } else {
    // Until the step works again: a full disk must not pass unseen.
    for (const auto& p : problems) {
      out += "  " + errorStyle.Render(fmt::format("Problem: {}: {}", p.What, p.Error)) + "\n";
    }
    if (!statusMsg.empty()) out += "  " + statusMsg + "\n";
  }
  std::string help;
  // Normal, confirm and settings modes, and any unknown mode value, share the normal help line.
  switch (mode) {
    case modeEditName: help = "  Editing name: type to edit, [enter] save, [esc] cancel"; break;
    case modeEditID: help = "  Editing ID: type digits, [enter] save, [esc] cancel"; break;
    case modeAddName:
    case modeAddID: help = "  Adding camera: [enter] next/confirm, [esc] cancel"; break;
    default:
      help = kNormalHelp;
      if (connErr) help += "  [c] reconnect";
  }
  out += dimStyle.Render(help) + "\n";

  // Credit footer.
  out += "\n" + dimStyle.Render("  cutledger, cut statistics for live production  ") +
         dimStyle.Render(hyperlink(std::string(ProjectURL))) + "\n";

  // The settings modes keep the whole main screen and add their box below the footer.
  if (mode == modeSettings || mode == modeSettingsEdit) out += "\n" + viewSettings();
  return out;
}

}  // namespace cutledger
