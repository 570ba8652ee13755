// The printers' byte sequences by model and the line splitting of a raw job,
// without a device.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "printing/lines.hpp"
#include "printing/output.hpp"
#include "printing/thermal.hpp"
#include "support/hex.hpp"

using namespace quenmar;
using quenmar::test::spaced_hex;

// Feeds literal text and model names to the line helpers and the printer command writers, and
// compares the results byte for byte. The line rules are pinned on split_lines first; the CRLF
// writer is then checked against literal rows and against lines rebuilt from split_lines, so a
// change to the splitting rules must reach both functions. The command writers fill a
// StringOutput, compared as spaced hex.
TEST(Lines, SplitRules) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("A\r\nB\n"), (V{"A", "B"}));
  EXPECT_EQ(split_lines("A\rB\r\rC"), (V{"A", "B", "", "C"}));
  EXPECT_EQ(split_lines("A\n\n"), (V{"A", ""}));
  // The explicit length of 7 keeps the bytes after the NUL in the view; a plain literal would end
  // there and could not show that splitting stops at the NUL and drops C and D.
  EXPECT_EQ(split_lines(std::string_view("A\nB\0C\nD", 7)), (V{"A", "B"}));
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines(std::string_view("\0A", 2)), V{});
}

TEST(Lines, AppendedWithCrLfInOnePass) {
  // Runs of bytes above 0x7F come to the converter whole, bracketed here.
  const auto crlf_lines = [](std::string_view text) {
    std::string out;
    append_crlf_lines(out, text, [](std::string& o, std::string_view run) {
      o += '[';
      o.append(run);
      o += ']';
    });
    return out;
  };
  struct Row {
    std::string_view text;
    std::string_view bytes;
  } rows[] = {
      {"A\r\nB\n", "A\r\nB\r\n"},
      {"A\rB\r\rC", "A\r\nB\r\n\r\nC\r\n"},
      {"A\n\n", "A\r\n\r\n"},
      {"\n", "\r\n"},
      {{"A\nB\0C\nD", 7}, "A\r\nB\r\n"},
      {"", ""},
      {{"\0A", 2}, ""},
      {"Caf\xC3\xA9 com leite\r\n\xC3\xA7\xC3\xA3o", "Caf[\xC3\xA9] com leite\r\n[\xC3\xA7\xC3\xA3]o\r\n"},
      {"01234567\xE2\x82\xAC" "89abcdef\r", "01234567[\xE2\x82\xAC]89abcdef\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(spaced_hex(std::string(r.text)));
    EXPECT_EQ(crlf_lines(r.text), r.bytes);
  }
  // A break or a byte above 0x7F at every place of a text longer than two
  // words: the same lines as for_each_line gives.
  for (const std::string_view mark : {"\r", "\n", "\r\n", "\xC3\xA9"}) {
    // The range includes 20, so the mark also lands after the last letter. A lone \r at 0 yields
    // an empty first line, while at 20 it ends the one line and adds none.
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string text = "abcdefghijklmnopqrst";
      text.insert(at, mark);
      SCOPED_TRACE(spaced_hex(text));
      std::string expected;
      for (const auto line : split_lines(text)) {
        // Of the marks, only the two-byte one contains 0xC3, so finding it locates the run that
        // the converter should receive whole and bracket.
        const auto high = line.find('\xC3');
        expected += high == std::string_view::npos
                        ? std::string(line)
                        : std::string(line.substr(0, high)) + "[" +
                              std::string(line.substr(high, 2)) + "]" +
                              std::string(line.substr(high + 2));
        expected += "\r\n";
      }
      EXPECT_EQ(crlf_lines(text), expected);
    }
  }
}

TEST(Thermal, SequencesByModel) {
  // Model names match by exact spelling: epson in lower case gets the same bytes as the empty name
  // and ELGIN, not those of EPSON. The cut differs between T and P for BEMATECH and for these
  // three names; the other models give the same bytes for both.
  struct Row {
    const char* model;
    const char* on;
    const char* off;
    const char* cut_t;
    const char* cut_other;
  } rows[] = {
      {"BEMATECH", "1D F9 28 30 0F 0D 0A", "12 0D 0A", "1B 77 0D 0A", "1B 6D 0D 0A"},
      {"CONTROL_ID", "1B 4D 31 0F 0D 0A", "1B 4D 30", "1B 6D", "1B 6D"},
      {"EPSON", "1B 4D 31 0F 0D 0A", "1B 4D 30", "1B 6D", "1B 6D"},
      {"DARUMA", "1B 77 30 0F 0D 0A", "12 0D 0A", "1B 6D 0D 0A", "1B 6D 0D 0A"},
      {"DIEBOLD", "0F 0D 0A", "12 0D 0A", "1B 77 0D 0A", "1B 77 0D 0A"},
      {"FEASSO", "1B 21 01 0F 0D 0A", "12 0D 0A", "1D 56 01", "1D 56 01"},
      {"epson", "0F 0D 0A", "12 0D 0A", "1B 77 0D 0A", "1B 6D 0D 0A"},
      {"", "0F 0D 0A", "12 0D 0A", "1B 77 0D 0A", "1B 6D 0D 0A"},
      {"ELGIN", "0F 0D 0A", "12 0D 0A", "1B 77 0D 0A", "1B 6D 0D 0A"},
  };
  for (const auto& r : rows) {
    StringOutput on, off, cut_t, cut_other;
    ligaCondensado(r.model, on);
    desligaCondensado(r.model, off);
    cortaPapel(r.model, cut_t, "T");
    cortaPapel(r.model, cut_other, "P");
    EXPECT_EQ(spaced_hex(on.data), r.on) << r.model;
    EXPECT_EQ(spaced_hex(off.data), r.off) << r.model;
    EXPECT_EQ(spaced_hex(cut_t.data), r.cut_t) << r.model;
    EXPECT_EQ(spaced_hex(cut_other.data), r.cut_other) << r.model;
  }
}

TEST(Thermal, CharacterTableSelectionOnlyForEscPosModels) {
  // Empty bytes expect no output at all, as for page 0 or a model other than EPSON, CONTROL_ID and
  // FEASSO.
  const struct {
    const char* model;
    int page;
    const char* bytes;
  } rows[] = {
      {"EPSON", 437, "1B 74 00"},      {"EPSON", 850, "1B 74 02"},
      {"CONTROL_ID", 860, "1B 74 03"}, {"FEASSO", 1252, "1B 74 10"},
      {"EPSON", 858, "1B 74 13"},      {"EPSON", 0, ""},
      {"BEMATECH", 850, ""},           {"DARUMA", 860, ""},
      {"DIEBOLD", 437, ""},            {"epson", 850, ""},
      {"", 850, ""},
  };
  for (const auto& r : rows) {
    StringOutput out;
    select_character_table(r.model, out, r.page);
    EXPECT_EQ(spaced_hex(out.data), r.bytes) << r.model << " " << r.page;
  }
}
