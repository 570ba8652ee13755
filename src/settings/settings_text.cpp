/*
 * Turns the texts of a settings file into digits, upper case, booleans and prefixes. Upper case
 * and prefixes step through the text with next_utf8, which moves the position on, so they work in
 * code points; the digit filter and the boolean parser look at single bytes. str_to_bool checks
 * the whole text as a number before it asks for zero or tries the two words.
 */
#include "settings/settings_text.hpp"

#include <stdexcept>

#include "platform/text.hpp"

namespace quenmar {

std::string somenteNumeros(std::string_view text) {
  std::string digits;
  for (const char c : trim_blanks(text))
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

namespace {

char32_t upper_code_point(char32_t cp) {
  if (cp >= U'a' && cp <= U'z') return cp - 0x20;
  // à..þ map to À..Þ; ÷ (U+00F7) sits where a letter would and stays.
  if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) return cp - 0x20;
  switch (cp) {
    case 0xFF:
      return 0x178;  // ÿ -> Ÿ
    case 0x161:
      return 0x160;  // š -> Š
    case 0x153:
      return 0x152;  // œ -> Œ
    case 0x17E:
      return 0x17D;  // ž -> Ž
    default:
      return cp;
  }
}

}  // namespace

std::string upper_case(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();)
    append_utf8(out, upper_code_point(next_utf8(utf8, pos)));
  return out;
}

namespace {

// A decimal number with optional sign, fraction and exponent, blanks around.
bool is_number(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point share this count, so "5." and ".5" pass while "." and "-"
  // fail.
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  while (i < s.size() && s[i] == ' ') ++i;
  return i == s.size();
}

bool is_zero(std::string_view s) {
  // Zero when no digit of the mantissa is other than 0.
  for (const char c : s) {
    // The exponent has no say in this: "0e5" stops here and stays zero.
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return false;
  }
  return true;
}

}  // namespace

bool str_to_bool(const std::string& text) {
  // The text is judged without converting it, so no exponent can overflow or underflow: "1e-999"
  // is true.
  if (is_number(text)) return !is_zero(text);
  if (iequals(text, "True")) return true;
  if (iequals(text, "False")) return false;
  throw std::invalid_argument("'" + text + "' is not a valid boolean value");
}

std::string utf8_prefix(std::string_view utf8, std::size_t count) {
  std::size_t pos = 0;
  // A count beyond the end yields the whole text.
  for (std::size_t n = 0; n < count && pos < utf8.size(); ++n) next_utf8(utf8, pos);
  return std::string(utf8.substr(0, pos));
}

}  // namespace quenmar
