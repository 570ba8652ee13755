#pragma once
// The JSON string writer both transports share: escapes as the framework
// writes them, upper-case \uXXXX for UTF-16 units.
#include <string>
#include <string_view>

namespace quenmar {

// Whether DEL (0x7F) goes out as itself or as \u007F.
enum class AsciiDel { literal, escaped };

// Appends \" \\ \b \f \n \r \t for their units; false, with nothing
// appended, for any other unit.
bool append_json_short_escape(std::string& out, char16_t unit);
// Appends \uXXXX, upper-case.
void append_json_unicode_escape(std::string& out, char16_t unit);

// "..." in pure ASCII: the short escapes, '/' as \/, and every unit outside
// 0x20..0x7E (DEL as `del` says) as \uXXXX.
void append_json_ascii(std::string& out, std::u16string_view units,
                       AsciiDel del = AsciiDel::literal);

}  // namespace quenmar
