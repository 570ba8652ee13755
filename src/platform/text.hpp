#pragma once
// Text conversions. Texts are UTF-8 in the core; printers, servidor.cfg and the
// service's error files are Windows-1252 ("the ANSI code page") on every build.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quenmar {

// UTF-8 to Windows-1252. A character that the code page lacks, and every
// invalid UTF-8 sequence, becomes '?'.
std::string to_cp1252(std::string_view utf8);
// The same, appended to `out`.
void append_cp1252(std::string& out, std::string_view utf8);

// Windows-1252 to UTF-8 (every byte maps to one character).
std::string from_cp1252(std::string_view cp1252);

// Replaces every invalid UTF-8 sequence by U+FFFD (maximal subparts, one
// replacement each), so the result is valid UTF-8.
std::string sanitize_utf8(std::string_view bytes);
// The same, in place: valid text (the usual case) is returned without a copy.
std::string sanitize_utf8_in_place(std::string&& bytes);

// The end of the run of ASCII bytes (below 0x80) that starts at `pos`.
std::size_t ascii_run_end(std::string_view s, std::size_t pos = 0);

// Appends the UTF-8 form of a code point (surrogates and values above
// U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Decodes one UTF-8 character at `pos`, advancing it; returns U+FFFD and
// advances by the maximal invalid subpart when the bytes are not valid.
char32_t next_utf8(std::string_view s, std::size_t& pos);

// UTF-8 <-> UTF-16 units (invalid UTF-8 and lone surrogates become U+FFFD).
std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view units);
// Latin-1 bytes (one character each) to UTF-8.
std::string latin1_to_utf8(std::string_view latin1);

// The integer of a text made only of an optional sign ('+' or '-') and
// decimal digits, or nothing when the text is anything else or the number
// does not fit in Int. No blanks, no base prefixes.
template <class Int>
std::optional<Int> parse_int(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars takes a '-' but no '+'; "+-1" stays refused.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  Int value{};
  const char* end = digits.data() + digits.size();
  const auto [stop, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Integer conversion of a settings text: parse_int to 32 bits; throws
// std::invalid_argument "'<text>' is not a valid integer value".
int str_to_int(std::string_view text);

// Removes leading and trailing characters whose code is 32 (space) or lower.
std::string trim_blanks(std::string_view text);

// Upper-cases the letters a to z only.
std::string ascii_upper(std::string_view text);

// Equality of two texts ignoring the case of the letters A to Z only (the
// rule of protocol names and INI keys). A plain loop rather than Beast's
// iequals, so the platform layer needs no Boost.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of a hexadecimal digit (either case), or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The upper-case hexadecimal digit of the low four bits of `v`.
constexpr char upper_hex_digit(unsigned v) {
  return "0123456789ABCDEF"[v & 15];
}

}  // namespace quenmar
