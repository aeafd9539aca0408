#include "term/renderer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cutledger::term {
namespace {

// A small terminal screen that understands what the renderer sends (cursor
// moves, erasing, CR/LF with scrolling, the pending wrap at the last column)
// and ignores attributes. Characters are one cell each: tests use ASCII.
class Screen {
 public:
  Screen(size_t width, size_t height) : width_(width), rows_(height, std::string(width, ' ')) {}

  void Feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\x1b') {
        i = Escape(bytes, i);
      } else if (c == '\r') {
        col_ = 0;
      } else if (c == '\n') {
        LineFeed();
      } else {
        if (col_ >= width_) {  // pending wrap: the next character wraps
          col_ = 0;
          LineFeed();
        }
        rows_[row_][col_++] = c;
      }
    }
  }

  std::vector<std::string> Text() const {
    std::vector<std::string> out;
    for (const auto& r : rows_) out.push_back(r.substr(0, r.find_last_not_of(' ') + 1));
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }

  size_t row() const { return row_; }
  void MoveTo(size_t row) { row_ = row; }

 private:
  void LineFeed() {
    if (row_ + 1 < rows_.size()) {
      ++row_;
    } else {
      rows_.erase(rows_.begin());
      rows_.emplace_back(width_, ' ');
    }
  }

  size_t Escape(std::string_view b, size_t i) {
    if (b[i + 1] == ']') {  // OSC: skip to ESC backslash
      return b.find("\x1b\\", i + 2) + 1;
    }
    size_t j = i + 2;
    while (!(b[j] >= 0x40 && b[j] <= 0x7e)) ++j;
    const std::string params(b.substr(i + 2, j - i - 2));
    const int n = params.empty() ? 1 : std::stoi(params);
    const size_t col = std::min(col_, width_ - 1);
    switch (b[j]) {
      case 'H': row_ = col_ = 0; break;
      case 'A': row_ -= std::min<size_t>(row_, static_cast<size_t>(n)); break;
      case 'K': rows_[row_].replace(col, width_ - col, width_ - col, ' '); break;
      case 'J':
        if (params == "2") {
          for (auto& r : rows_) r.assign(width_, ' ');
        } else {
          rows_[row_].replace(col, width_ - col, width_ - col, ' ');
          for (size_t r = row_ + 1; r < rows_.size(); ++r) rows_[r].assign(width_, ' ');
        }
        break;
      default: break;  // attributes
    }
    return j;
  }

  size_t width_;
  size_t row_ = 0, col_ = 0;
  std::vector<std::string> rows_;
};

struct Fixture {
  explicit Fixture(size_t w, size_t h, bool alt = true)
      : screen(w, h), renderer([this](std::string_view b) { Write(b); }, alt) {
    renderer.Resize(w, h);
  }
  void Write(std::string_view b) {
    last.assign(b);
    ++writes;
    screen.Feed(b);
  }
  Screen screen;
  std::string last;
  int writes = 0;
  Renderer renderer;
};

using Lines = std::vector<std::string>;

TEST(TermRenderer, DrawsFrameAndRewritesOnlyChangedLines) {
  Fixture f(20, 6);
  f.renderer.Render("title\nrow one\nrow two\n");
  EXPECT_EQ(f.screen.Text(), (Lines{"title", "row one", "row two"}));

  f.renderer.Render("title\nrow 1\nrow two\n");
  EXPECT_EQ(f.screen.Text(), (Lines{"title", "row 1", "row two"}));
  EXPECT_EQ(f.last.find("title"), std::string::npos) << f.last;
  EXPECT_EQ(f.last.find("row two"), std::string::npos) << f.last;
  EXPECT_NE(f.last.find("row 1"), std::string::npos);
}

TEST(TermRenderer, SameFrameWritesNothing) {
  Fixture f(20, 6);
  f.renderer.Render("a\nb");
  f.renderer.Render("a\nb\n");
  EXPECT_EQ(f.writes, 1);
}

TEST(TermRenderer, ShorterFrameClearsLinesBelow) {
  Fixture f(20, 6);
  f.renderer.Render("a\nb\nc\nd");
  f.renderer.Render("a\nB");
  EXPECT_EQ(f.screen.Text(), (Lines{"a", "B"}));
  f.renderer.Render("");
  EXPECT_EQ(f.screen.Text(), Lines{});
  f.renderer.Render("x\ny");
  EXPECT_EQ(f.screen.Text(), (Lines{"x", "y"}));
}

TEST(TermRenderer, ShortenedLineLosesItsTail) {
  Fixture f(20, 4);
  f.renderer.Render("long line here\nsecond");
  f.renderer.Render("long\nsecond");
  EXPECT_EQ(f.screen.Text(), (Lines{"long", "second"}));
}

TEST(TermRenderer, TallFrameKeepsItsBottomLines) {
  Fixture f(20, 3);
  f.renderer.Render("1\n2\n3\n4\n5\n");
  EXPECT_EQ(f.screen.Text(), (Lines{"3", "4", "5"}));
  f.renderer.Render("1\n2\n3\n4\nfive\n");
  EXPECT_EQ(f.screen.Text(), (Lines{"3", "4", "five"}));
}

TEST(TermRenderer, WideLinesAreCutAtTheWidth) {
  Fixture f(5, 3);
  f.renderer.Render("abcdefgh\n\x1b[1mxyz\x1b[0m\nhello");
  EXPECT_EQ(f.screen.Text(), (Lines{"abcde", "xyz", "hello"}));
  // A full row is not erased afterwards (that would wipe its last cell).
  f.renderer.Render("abcdefgh\nxyz\nhellO");
  EXPECT_EQ(f.screen.Text(), (Lines{"abcde", "xyz", "hellO"}));
}

TEST(TermRenderer, ResizeRepaintsEverything) {
  Fixture f(20, 4);
  f.renderer.Render("a\nb");
  f.screen.Feed("\x1b[2J");  // the terminal lost its contents
  f.renderer.Resize(10, 4);
  f.renderer.Render("a\nb");
  EXPECT_EQ(f.writes, 2);
  EXPECT_EQ(f.screen.Text(), (Lines{"a", "b"}));
}

TEST(TermRenderer, InlineFrameStaysBelowEarlierOutput) {
  Fixture f(20, 6, /*alt=*/false);
  f.screen.Feed("$ prompt\r\n");
  f.renderer.Render("one\ntwo\nthree");
  f.renderer.Render("one\n2\nthree\nfour");
  f.renderer.Render("uno\n2");
  EXPECT_EQ(f.screen.Text(), (Lines{"$ prompt", "uno", "2"}));
}

TEST(TermCut, KeepsEscapeSequencesWhole) {
  struct Case {
    std::string line;
    size_t width;
    std::string want;
  };
  const std::string link = "\x1b]8;;http://localhost:8080\x1b\\";
  const std::string close = "\x1b]8;;\x1b\\";
  const std::vector<Case> cases = {
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"\x1b[1;94mhello\x1b[0m", 2, "\x1b[1;94mhe\x1b[0m"},
      {"ab" + link + "http://localhost:8080" + close + "!", 6, "ab" + link + "http" + close},
      {"x" + link + "url\x1b]8;;\a", 2, "x" + link + "u\x1b]8;;\a"},
      {"a\xf0\x9f\x8e\xa5"
       "b",
       2, "a"},  // the wide character does not fit
      {"a\xf0\x9f\x8e\xa5"
       "b",
       3, "a\xf0\x9f\x8e\xa5"},
      {"\xc3\xa4\xc3\xb6\xc3\xbc", 2, "\xc3\xa4\xc3\xb6"},  // äöü by cells, not bytes
      {"a\tb\rc\x07"
       "d",
       10, "abcd"},  // stray controls would move the cursor
      {"ab\x1b[K", 1, "a\x1b[K"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CutToWidth(c.line, c.width), c.want) << testing::PrintToString(c.line);
}

}  // namespace
}  // namespace cutledger::term
