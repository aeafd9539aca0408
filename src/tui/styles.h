#pragma once
// The text styles of the main interface, shared with the setup wizard's
// screen. Built once at program start and never changed.

#include "term/style.h"

namespace cutledger {

/// The screen title and the settings box title.
extern const term::Style titleStyle;
/// The " LIVE " cell of a camera on air.
extern const term::Style liveStyle;
/// The "  off " cell, help lines, the credit footer and "(none)" values.
extern const term::Style dimStyle;
/// The table header line (the underline runs under its spaces too).
extern const term::Style headerStyle;
/// Positive status messages, "Connecting..." and "Waiting for data...".
extern const term::Style statusStyle;
/// Error messages and the delete and reset prompts.
extern const term::Style errorStyle;
/// "Connected".
extern const term::Style connStyle;
/// "Disconnected".
extern const term::Style disconnStyle;
/// The "> " marker of the selected row.
extern const term::Style cursorStyle;
/// Text being typed, with its "_" cursor mark.
extern const term::Style editStyle;
/// The rounded, padded frame of the settings box.
extern const term::Style modalStyle;
/// Labels of the settings box.
extern const term::Style modalLabel;
/// Label and value of the selected settings row.
extern const term::Style modalActive;

}  // namespace cutledger
