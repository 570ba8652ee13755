#include "protocol/json_ascii.hpp"

#include "platform/text.hpp"

namespace quenmar {

void append_json_unicode_escape(std::string& out, char16_t unit) {
  out += "\\u";
  // Four bits at a time, highest first: 0x00E9 gives 0, 0, E, 9.
  for (int shift = 12; shift >= 0; shift -= 4) out += upper_hex_digit(unit >> shift);
}

bool append_json_short_escape(std::string& out, char16_t unit) {
  switch (unit) {
    case u'"':
      out += "\\\"";
      return true;
    case u'\\':
      out += "\\\\";
      return true;
    case 0x08:
      out += "\\b";
      return true;
    case 0x0C:
      out += "\\f";
      return true;
    case 0x0A:
      out += "\\n";
      return true;
    case 0x0D:
      out += "\\r";
      return true;
    case 0x09:
      out += "\\t";
      return true;
    default:
      return false;
  }
}

void append_json_ascii(std::string& out, std::u16string_view units, AsciiDel del) {
  const char16_t last_literal = del == AsciiDel::literal ? 0x7F : 0x7E;
  out += '"';
  for (const char16_t u : units) {
    if (append_json_short_escape(out, u)) continue;
    if (u == u'/')
      out += "\\/";
    else if (u < 0x20 || u > last_literal)
      append_json_unicode_escape(out, u);
    else
      out += static_cast<char>(u);
  }
  out += '"';
}

}  // namespace quenmar
