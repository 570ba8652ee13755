// The shared text helpers: integers, blanks, letter case, hexadecimal digits, ASCII runs,
// Windows-1252 and UTF-8 repair; the printers' code pages through the system's converter.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/code_page.hpp"
#include "platform/text.hpp"
#include "support/hex.hpp"

using namespace quenmar;
using quenmar::test::spaced_hex;

TEST(Text, ParseIntTakesOnlyASignAndDigitsThatFit) {
  struct Row {
    const char* text;
    std::optional<std::int32_t> i32;
    std::optional<std::int64_t> i64;
    std::optional<std::uint16_t> u16;
  };
  const Row rows[] = {
      {"0", 0, 0, 0},
      {"-0", 0, 0, std::nullopt},
      {"+7", 7, 7, 7},
      {"007", 7, 7, 7},
      {"65535", 65535, 65535, 65535},
      {"65536", 65536, 65536, std::nullopt},
      {"2147483647", 2147483647, 2147483647, std::nullopt},
      {"-2147483648", INT32_MIN, INT32_MIN, std::nullopt},
      {"2147483648", std::nullopt, 2147483648LL, std::nullopt},
      {"-9223372036854775808", std::nullopt, INT64_MIN, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt, std::nullopt},
      {"-+1", std::nullopt, std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {"1a", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt, std::nullopt},
      {"\xD9\xA3", std::nullopt, std::nullopt, std::nullopt},  // an Arabic-Indic three
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_int<std::int32_t>(row.text), row.i32) << row.text;
    EXPECT_EQ(parse_int<std::int64_t>(row.text), row.i64) << row.text;
    EXPECT_EQ(parse_int<std::uint16_t>(row.text), row.u16) << row.text;
  }
}

TEST(Text, StrToIntNamesTheTextItRefuses) {
  EXPECT_EQ(str_to_int("-2147483648"), INT32_MIN);
  EXPECT_EQ(str_to_int("+0211"), 211);
  for (const char* bad : {"", "2147483648", " 5", "5,0", "abc"}) {
    try {
      str_to_int(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "'" + std::string(bad) + "' is not a valid integer value");
    }
  }
}

TEST(Text, TrimBlanksAndAsciiCase) {
  const std::pair<std::string, std::string> trims[] = {
      {"", ""},
      {" \t\r\n\x01\x1F ", ""},
      {"\x01 EPSON \r", "EPSON"},
      {"a b", "a b"},
      {"\x7F"
       "a\xC2\xA0",
       "\x7F"
       "a\xC2\xA0"},  // DEL and a UTF-8 no-break space stay
  };
  for (const auto& [in, out] : trims) EXPECT_EQ(trim_blanks(in), out) << in;

  EXPECT_EQ(ascii_upper("aZ09 çã_`{"), "AZ09 çã_`{");

  const std::tuple<std::string, std::string, bool> pairs[] = {
      {"dssession", "DSSession", true},
      {"INSTALL", "install", true},
      {"", "", true},
      {"rest", "rest ", false},
      {"ção", "ÇÃO", false},    // only A to Z fold
      {"@[`{", "`{@[", false},  // the neighbours of the letters do not
      {"Sid", "SIE", false},
  };
  for (const auto& [a, b, same] : pairs) EXPECT_EQ(iequals(a, b), same) << a << " / " << b;
  static_assert(iequals("True", "TRUE"));
}

TEST(Text, HexadecimalDigits) {
  const std::pair<char, int> rows[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1},
      {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'\xFF', -1},
  };
  for (const auto& [c, value] : rows) EXPECT_EQ(hex_digit_value(c), value) << c;
  std::string digits;
  for (unsigned v = 0; v < 16; ++v) {
    digits += upper_hex_digit(v);
    EXPECT_EQ(hex_digit_value(upper_hex_digit(v)), static_cast<int>(v));
  }
  EXPECT_EQ(digits, "0123456789ABCDEF");
  EXPECT_EQ(upper_hex_digit(0x1F), 'F');  // only the low four bits count
}

// The run ends at the first byte with its high bit, wherever it falls in a
// word of eight, and at the end of the text.
TEST(Text, AsciiRunEndsAtTheFirstHighByte) {
  const std::string ascii(40, 'a');
  for (std::size_t at = 0; at < 20; ++at) {
    for (std::size_t from = 0; from <= at; ++from) {
      std::string s = ascii;
      s[at] = '\x80';
      s[at + 9] = '\xFF';
      EXPECT_EQ(ascii_run_end(s, from), at) << at << " from " << from;
    }
  }
  EXPECT_EQ(ascii_run_end(ascii), ascii.size());
  EXPECT_EQ(ascii_run_end(ascii, 37), ascii.size());
  EXPECT_EQ(ascii_run_end(""), 0u);
  EXPECT_EQ(ascii_run_end("\x7F\x01\xC3\xA7"), 2u);
}

TEST(CodePage, PortugueseLettersReachEachTableAsItsKnownBytes) {
  const std::string letters = "ÁÀÂÃÉÊÍÓÔÕÚÜÇáàâãéêíóôõúüç";
  const struct {
    int page;
    std::string acao, letters;
  } rows[] = {
      {850, "6187c66f", "b5b7b6c790d2d6e0e2e5e99a80a08583c68288a1a293e4a38187"},
      {858, "6187c66f", "b5b7b6c790d2d6e0e2e5e99a80a08583c68288a1a293e4a38187"},
      {860, "6187846f", "86918f8e90898b9f8c99969a80a08583848288a1a29394a38187"},
      {1252, "61e7e36f", "c1c0c2c3c9cacdd3d4d5dadcc7e1e0e2e3e9eaedf3f4f5fafce7"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.page);
    EXPECT_EQ(test::to_hex(to_code_page("ação", r.page)), r.acao);
    EXPECT_EQ(test::to_hex(to_code_page(letters, r.page)), r.letters);
    // ASCII, controls included, passes as it is; one encoder serves many texts.
    CodePageEncoder encoder(r.page);
    std::string out;
    encoder.append(out, "ESC\x1B t\r\n");
    encoder.append(out, "ç");
    EXPECT_EQ(out.substr(0, 8), "ESC\x1B t\r\n");
    EXPECT_EQ(out.size(), 9u);
  }
  // The euro sign: 858 is 850 with it at D5.
  EXPECT_EQ(test::to_hex(to_code_page("€", 858)), "d5");
  EXPECT_EQ(test::to_hex(to_code_page("€", 1252)), "80");
}

TEST(CodePage, WhatATableLacksBecomesWhatTheSystemGives) {
  // 437 has the lower-case letters but few capitals and neither ã nor õ.
  EXPECT_EQ(test::to_hex(to_code_page("çéüáíóú", 437)), "878281a0a1a2a3");
  // A look-alike or a question mark, never a byte of another character.
  for (const std::string lacking : {"ã", "õ"}) {
    const std::string out = to_code_page(lacking, 437);
    EXPECT_TRUE(out == "a" || out == "o" || out == "?") << test::to_hex(out);
  }
  // Nothing in any page looks like these: a question mark, one per character.
  for (const int page : {437, 850, 858, 860, 1252})
    EXPECT_EQ(to_code_page("a漢b", page), "a?b") << page;
  try {
    CodePageEncoder encoder(99999);
    ADD_FAILURE() << "an unknown page was taken";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("tabela de caracteres 99999"), std::string::npos)
        << e.what();
  }
}

TEST(Cp1252, ConvertsAndReplacesMissingCharacters) {
  EXPECT_EQ(spaced_hex(to_cp1252("ação")), "61 E7 E3 6F");
  EXPECT_EQ(spaced_hex(to_cp1252("€‚ƒŸ")), "80 82 83 9F");
  EXPECT_EQ(to_cp1252("Ω → ✓"), "? ? ?");
  EXPECT_EQ(to_cp1252("a\xC3(b"), "a?(b");
  EXPECT_EQ(from_cp1252("\x80\xE7"), "€ç");
  EXPECT_EQ(sanitize_utf8("ab\xC3\xA7" "cd\xE2\x82"), "abçcd\uFFFD");
  EXPECT_EQ(sanitize_utf8("a\xED\xA0\x80" "b\xEF\xBF\xBD"), "a\uFFFD\uFFFD\uFFFDb\uFFFD");
  EXPECT_EQ(sanitize_utf8("\xF0\x9F\x98\x80 ok"), "\xF0\x9F\x98\x80 ok");
  // In place: the same text, whether it was valid or not.
  for (const std::string bytes : {"", "plain", "ab\xC3\xA7" "cd\xE2\x82", "\xEF\xBF\xBD" "x",
                                  "\xF0\x9F\x98\x80 ok", "x\xFF", "\xC3"})
    EXPECT_EQ(sanitize_utf8_in_place(std::string(bytes)), sanitize_utf8(bytes)) << spaced_hex(bytes);
}
