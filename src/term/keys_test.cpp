/*
 * Tests key decoding with a table of byte sequences, each decoded with flush and checked for the
 * bytes used and the name. It also checks that unfinished input waits only without flush, that
 * complete keys never wait, that typed text decodes key by key when each call's used count is
 * removed, and that StartsPaste needs the full opener.
 */
#include "term/keys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cutledger::term {
namespace {

// The name is empty for bytes that are skipped.
struct KeyCase {
  std::string bytes;
  size_t used;
  std::string name;
};

// Byte sequences as terminals (xterm, VTE, tmux, the Linux console) send them.
const std::vector<KeyCase> kFlushedCases = {
    {"a", 1, "a"},
    {"S", 1, "S"},
    {" ", 1, " "},
    {"1", 1, "1"},
    {"~", 1, "~"},
    {"\r", 1, "enter"},
    {"\n", 1, "enter"},
    {"\t", 1, "tab"},
    {"\x7f", 1, "backspace"},
    {"\x08", 1, "backspace"},
    {"\x03", 1, "ctrl+c"},
    {"\x01", 1, "ctrl+a"},
    {"\x1a", 1, "ctrl+z"},
    {std::string(1, '\0'), 1, "ctrl+@"},
    {"\x1f", 1, "ctrl+_"},
    {"\x1b", 1, "esc"},
    {"\x1b[A", 3, "up"},
    {"\x1b[B", 3, "down"},
    {"\x1b[C", 3, "right"},
    {"\x1b[D", 3, "left"},
    {"\x1bOA", 3, "up"},
    {"\x1bOB", 3, "down"},
    {"\x1b[H", 3, "home"},
    {"\x1b[F", 3, "end"},
    {"\x1b[1~", 4, "home"},
    {"\x1b[4~", 4, "end"},
    {"\x1b[3~", 4, "delete"},
    {"\x1b[5~", 4, "pgup"},
    {"\x1b[6~", 4, "pgdown"},
    {"\x1b[Z", 3, "shift+tab"},
    {"\x1b[1;5A", 6, "ctrl+up"},
    {"\x1b[1;2B", 6, "shift+down"},
    {"\x1b[1;3C", 6, "alt+right"},
    {"\x1b[3;5~", 6, "ctrl+delete"},
    {"\x1bOP", 3, "f1"},
    {"\x1b[24~", 5, "f12"},
    {"\x1bx", 2, "alt+x"},
    {"\x1b\x7f", 2, "alt+backspace"},
    {"\x1b\r", 2, "alt+enter"},
    {"\x1b\x03", 2, "alt+ctrl+c"},
    {"\x1b\xc3\xa4", 3, "alt+\xc3\xa4"},
    {"\x1b\x1b[A", 1, "esc"},
    {"\x1b[", 2, "alt+["},
    {"\x1bO", 2, "alt+O"},
    {"\xc3\xa4", 2, "\xc3\xa4"},                  // ä
    {"\xe2\x94\x80", 3, "\xe2\x94\x80"},          // ─
    {"\xf0\x9f\x8e\xa5", 4, "\xf0\x9f\x8e\xa5"},  // 🎥
    {"\x1b[200~hello\x1b[201~", 17, "[hello]"},
    {"\x1b[200~\x1b[201~", 12, "[]"},
    {"\x1b[200~a\r\nb\x1b[201~x", 16, "[a\r\nb]"},
    {"\x1b[200~open", 10, "[open]"},  // a paste whose end never came
    // Bytes that name no key are skipped, never stop the input.
    {"\x1b[I", 3, ""},        // focus in
    {"\x1b[<0;3;4M", 9, ""},  // SGR mouse report
    {"\x1b[201~", 6, ""},     // stray paste end
    {"\x1b[99~", 5, ""},
    {"\x1b[1;5Q", 6, "ctrl+f2"},
    {"\x80", 1, ""},
    {"\xff", 1, ""},
    {"\xc0\xaf", 1, ""},      // overlong slash
    {"\xed\xa0\x80", 1, ""},  // surrogate
    {"\xc3", 1, ""},          // half a character, nothing follows
    {"\xe2\x94"
     "a",
     2, ""},
};

// Every case is flushed, so a lone ESC, a cut-off sequence or an open paste must yield a key or
// skipped bytes.
TEST(TermKeys, DecodesTerminalSequences) {
  for (const auto& c : kFlushedCases) {
    DecodedKey k = DecodeKey(c.bytes, /*flush=*/true);
    EXPECT_EQ(k.used, c.used) << testing::PrintToString(c.bytes);
    EXPECT_EQ(k.name, c.name) << testing::PrintToString(c.bytes);
  }
}

TEST(TermKeys, UnfinishedSequencesWaitForMoreBytes) {
  for (std::string bytes : {"\x1b", "\x1b[", "\x1b[1;", "\x1bO", "\xc3", "\xf0\x9f\x8e",
                            "\x1b[200~", "\x1b[200~abc", "\x1b[200~abc\x1b[20", "\x1b\xc3"}) {
    // Each of these inputs stops inside a sequence that more bytes could complete. They must wait
    // without flush and use at least one byte with flush.
    EXPECT_EQ(DecodeKey(bytes, false).used, 0u) << testing::PrintToString(bytes);
    EXPECT_GT(DecodeKey(bytes, true).used, 0u) << testing::PrintToString(bytes);
  }
}

TEST(TermKeys, CompleteKeysDoNotWait) {
  EXPECT_EQ(DecodeKey("\x1b[A", false).name, "up");
  // Only the first key is taken; "b" is left for the next call.
  EXPECT_EQ(DecodeKey("ab", false).name, "a");
  EXPECT_EQ(DecodeKey("\x1bx", false).name, "alt+x");
  // A paste whose end marker has already arrived needs no flush.
  EXPECT_EQ(DecodeKey("\x1b[200~x\x1b[201~", false).name, "[x]");
}

TEST(TermKeys, TypedTextDecodesKeyByKey) {
  // The trailing ESC becomes "esc" only because each call is flushed. The loop relies on used
  // being greater than 0 to move forward.
  std::string input = "ab\x1b[B\r\xc3\xa4\x1b";
  std::vector<std::string> names;
  while (!input.empty()) {
    DecodedKey k = DecodeKey(input, true);
    ASSERT_GT(k.used, 0u);
    names.push_back(k.name);
    input.erase(0, k.used);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "down", "enter", "\xc3\xa4", "esc"}));
}

TEST(TermKeys, PasteStartIsRecognised) {
  EXPECT_TRUE(StartsPaste("\x1b[200~abc"));
  // A part of the opener is not a paste, so input like this gets the shorter escape wait in the
  // reader, not the paste wait.
  EXPECT_FALSE(StartsPaste("\x1b[20"));
  EXPECT_FALSE(StartsPaste("abc"));
}

}  // namespace
}  // namespace cutledger::term
