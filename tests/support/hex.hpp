#pragma once
// Bytes written as hexadecimal digits, for the suites of the TCP filters and
// of the printers' byte sequences.
#include <string>
#include <string_view>

namespace quenmar::test {

// The bytes of pairs of hexadecimal digits; blanks between them are skipped.
inline std::string from_hex(std::string_view hex) {
  std::string digits;
  for (const char c : hex)
    if (c != ' ') digits += c;
  std::string out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// `bytes` as lower-case hexadecimal digits, two a byte.
inline std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// `bytes` as upper-case pairs of hexadecimal digits separated by blanks, as
// printer manuals write their sequences ("1B 4D 31").
inline std::string spaced_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

}  // namespace quenmar::test
