/*
 * Defines the shared constant terminal styles declared in tui/styles.h, each built by chaining
 * term::Style setters during static initialisation.
 */
#include "tui/styles.h"

namespace cutledger {

// Palette indices: 8 grey, 9 red, 10 green, 11 yellow, 12 blue, 13 magenta,
// 14 cyan (the bright half of the ANSI palette).
const term::Style titleStyle = term::Style().Bold().Foreground(12);
const term::Style liveStyle = term::Style().Bold().Foreground(10);
const term::Style dimStyle = term::Style().Foreground(8);
const term::Style headerStyle = term::Style().Bold().Underline();
const term::Style statusStyle = term::Style().Foreground(11);
const term::Style errorStyle = term::Style().Foreground(9);
// Same green as liveStyle but not bold, and a separate constant from it.
const term::Style connStyle = term::Style().Foreground(10);
const term::Style disconnStyle = term::Style().Foreground(9);
const term::Style cursorStyle = term::Style().Bold().Foreground(14);
const term::Style editStyle = term::Style().Bold().Foreground(13);
// A rounded border in the same blue as titleStyle around padded content.
const term::Style modalStyle = term::Style().RoundedBorder(12).Padding(1, 2);
const term::Style modalLabel = term::Style().Bold().Foreground(14);
const term::Style modalActive = term::Style().Bold().Foreground(11);

}  // namespace cutledger
