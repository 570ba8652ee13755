// The page report's layout without a display: wrapping, page breaks and
// margins, measured and drawn on a canvas of fixed-width characters.
#include "printing/page/page_layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quenmar::page_layout {
namespace {

using ::testing::ElementsAre;

// One device unit per millimetre, every character 10 units wide and every
// line 20 high: with the default margins a line holds 19 characters (the
// label is 194.2 mm) and a page 12 lines. Records what is drawn.
class GridCanvas final : public PageCanvas {
 public:
  // Height reported for each line of text. The refusal test overwrites it before lay_out() to get
  // a line too tall for the page.
  double line = 20;
  // One log for fonts, pages, texts and footers, so a test can check the order across all of them.
  std::vector<std::string> calls;

  double x_at(double mm) const override { return mm; }
  double y_at(double mm) const override { return mm; }
  // The font is only logged. Widths and line height ignore it, so a case may ask for 9 or 11
  // points without moving its breaks.
  void set_text_font(int points, bool bold) override {
    calls.push_back("font " + std::to_string(points) + (bold ? " bold" : ""));
  }
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "ção" is 5 bytes but 3
  // characters, so 30 units.
  double text_width(std::string_view text) override {
    double width = 0;
    for (char c : text)
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) width += 10;
    return width;
  }
  double line_height() override { return line; }
  void begin_page() override { calls.push_back("begin"); }
  // The position goes in as text, such as "31.06,50.53 um", so one string comparison covers both
  // place and content.
  void draw_text(double x, double top, std::string_view text) override {
    calls.push_back(number_text(x) + "," + number_text(top) + " " + std::string(text));
  }
  void draw_page_number(const Box& b, std::string_view text) override {
    calls.push_back(number_text(b.left) + "," + number_text(b.top) + "," + number_text(b.right) +
                    "," + number_text(b.bottom) + " " + std::string(text));
  }
  void end_page() override { calls.push_back("end"); }
};

using Pages = std::vector<std::vector<std::string>>;

// Keeps just the text of each line. A page without lines stays in the result as an empty list, so
// the number of pages can still be compared.
Pages texts_of(const std::vector<LaidOutPage>& pages) {
  Pages out;
  for (const auto& page : pages) {
    out.emplace_back();
    for (const auto& line : page.lines) out.back().push_back(line.text);
  }
  return out;
}

// Both ends are included and the last line gets its CR LF too: numbered(1, 2) is "L1\r\nL2\r\n".
std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "L" + std::to_string(i) + "\r\n";
  return text;
}

// What numbered() should look like once laid out: the same lines without their CR LF.
std::vector<std::string> numbered_lines(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i <= to; ++i) lines.push_back("L" + std::to_string(i));
  return lines;
}

// One layout case: the text, its two margins, and the expected lines grouped by page.
struct FlowRow {
  const char* name;
  std::string text;
  double left_mm, top_mm;
  Pages pages;
};

TEST(PageLayout, WrapsAndPaginatesTheText) {
  // The limits behind the rows: 194.2 / 10 gives 19 characters a line. The text area ends at
  // 263.05, so a top margin of 10 leaves 252.52 / 20, or 12 lines, and one of 50 leaves 212.52 /
  // 20, or 10.
  const FlowRow rows[] = {
      {"no text: one page with its footer only", "", 10, 10, {{}}},
      {"the last line needs no CR LF", "um\r\ndois", 10, 10, {{"um", "dois"}}},
      {"empty lines keep their place", "a\r\n\r\nb\r\n", 10, 10, {{"a", "", "b"}}},
      {"a line of exactly the label's width", "aaaa bbbb cccc dddd\r\n", 10, 10,
       {{"aaaa bbbb cccc dddd"}}},
      {"broken at the last blank that fits", "aaaa bbbb cccc dddd eeee", 10, 10,
       {{"aaaa bbbb cccc dddd", "eeee"}}},
      {"a blank past the width still ends the line", "aaaa bbbbbbbbbbbbbb cc", 10, 10,
       {{"aaaa bbbbbbbbbbbbbb", "cc"}}},
      {"the blanks after a break are dropped", "abc" + std::string(20, ' ') + "xyz", 10, 10,
       {{"abc" + std::string(16, ' '), "xyz"}}},
      {"a word wider than the label is broken anywhere", std::string(45, '='), 10, 10,
       {{std::string(19, '='), std::string(19, '='), std::string(7, '=')}}},
      {"a long word after a short one starts its own line", "ab " + std::string(25, '#'), 10, 10,
       {{"ab", std::string(19, '#'), std::string(6, '#')}}},
      {"characters, not bytes, are measured", "ção ção ção ção ção x", 10, 10,
       {{"ção ção ção ção ção", "x"}}},
      {"tabs stop every eight characters", "a\tb\r\nção\tc\r\n\t\td", 10, 10,
       {{"a       b", "ção     c", "                d"}}},
      {"12 lines fill a page", numbered(1, 12), 10, 10, {numbered_lines(1, 12)}},
      {"the 13th line starts a new page", numbered(1, 13), 10, 10,
       {numbered_lines(1, 12), {"L13"}}},
      {"wrapped lines flow across the break", numbered(1, 11) + std::string(30, '-'), 10, 10,
       {[] {
          // Eleven numbered lines leave room for one more, which takes 19 of the 30 dashes. The
          // other 11 open the second page.
          auto lines = numbered_lines(1, 11);
          lines.push_back(std::string(19, '-'));
          return lines;
        }(),
        {std::string(11, '-')}}},
      {"a top margin of 50 mm leaves 10 lines", numbered(1, 11), 10, 50,
       {numbered_lines(1, 10), {"L11"}}},
      // 215.9 - 31.06 = 184.84 mm past the label's corner: 18 characters.
      {"a left margin of 30 mm narrows the label to the paper",
       "aaaa bbbb cccc dddd eeee", 30, 10, {{"aaaa bbbb cccc", "dddd eeee"}}},
  };
  for (const auto& r : rows) {
    GridCanvas canvas;
    // The last two values are the font size and whether it is bold.
    EXPECT_EQ(texts_of(lay_out({r.text, r.left_mm, r.top_mm, 11, true}, canvas)), r.pages)
        << r.name;
  }
}

// Positions and the footer, as the painters receive them: lines from the
// label's corner inside the margins, one line height apart, the page number
// in its box at the bottom (kept on the paper for a wide left margin), and
// empty lines taking their place without a drawing call.
TEST(PageLayout, DrawsEachPageAtTheMargins) {
  GridCanvas canvas;
  draw_pages(lay_out({"um\r\n\r\ntrês\r\n", 30, 50, 9, false}, canvas), canvas);
  // The log spans both lay_out() and draw_pages(), and the font appears in it once. The third line
  // is at 50.53 + 2 * 20 = 90.53, because the empty second line still takes its height.
  EXPECT_THAT(canvas.calls,
              ElementsAre("font 9", "begin", "31.06,50.53 um", "31.06,90.53 três",
                          "186,263.84,215.9,268.34 Página 1", "end"));

  GridCanvas two;
  draw_pages(lay_out({numbered(1, 13), 10, 10, 11, true}, two), two);
  // Only the last seven calls matter here. L12 is at 10.53 + 11 * 20 = 230.53, and L13 returns to
  // 10.53 on the new page without the font being set again.
  EXPECT_THAT(std::vector<std::string>(two.calls.end() - 7, two.calls.end()),
              ElementsAre("11.06,230.53 L12", "174.8,263.84,204.7,268.34 Página 1", "end",
                          "begin", "11.06,10.53 L13", "174.8,263.84,204.7,268.34 Página 2",
                          "end"));
}

// Settings that lay_out() must refuse, the canvas's line height among them, with the exact
// message.
struct RefusedRow {
  int font_pt;
  double left_mm, top_mm, line;
  const char* message;
};

TEST(PageLayout, RefusesSettingsThatLeaveNoRoom) {
  // Each row has a single value out of range, so its message can come from one check only.
  const RefusedRow rows[] = {
      {0, 10, 10, 20, "Tamanho de fonte inválido: 0 (aceito de 1 a 500 pontos)"},
      {501, 10, 10, 20, "Tamanho de fonte inválido: 501 (aceito de 1 a 500 pontos)"},
      {11, -1, 10, 20, "Margem esquerda inválida: -1 mm"},
      {11, 206, 10, 20, "Margem esquerda inválida: 206 mm"},
      {11, 10, 262.6, 20, "Margem superior inválida: 262.6 mm"},
      // The text area is 263.05 - 10.53 = 252.52 units high.
      {11, 10, 10, 252.53, "Fonte de 11 pontos grande demais para a área de texto da página"},
  };
  for (const auto& r : rows) {
    GridCanvas canvas;
    canvas.line = r.line;
    try {
      lay_out({"texto", r.left_mm, r.top_mm, r.font_pt, true}, canvas);
      // Reached if lay_out() did not throw. The failure is not fatal, so the remaining rows still
      // run.
      ADD_FAILURE() << "accepted: " << r.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
  // The counterpart of the last row: 252.5 is just under the 252.52 available, so a single line
  // must still be accepted.
  GridCanvas tallest;
  tallest.line = 252.5;
  EXPECT_EQ(texts_of(lay_out({"texto", 10, 10, 11, true}, tallest)), Pages{{"texto"}});
}

}  // namespace
}  // namespace quenmar::page_layout
