#pragma once
// Text conversions. Texts are UTF-8 in the core; printers, servidor.cfg and the
// service's error files are Windows-1252 ("the ANSI code page") on every build.
#include <cstdint>
#include <string>
#include <string_view>

namespace quenmar {

// UTF-8 to Windows-1252. A character that the code page lacks, and every
// invalid UTF-8 sequence, becomes '?'.
std::string to_cp1252(std::string_view utf8);

// Windows-1252 to UTF-8 (every byte maps to one character).
std::string from_cp1252(std::string_view cp1252);

// Replaces every invalid UTF-8 sequence by U+FFFD (maximal subparts, one
// replacement each), so the result is valid UTF-8.
std::string sanitize_utf8(std::string_view bytes);

// Appends the UTF-8 form of a code point (surrogates and values above
// U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Decodes one UTF-8 character at `pos`, advancing it; returns U+FFFD and
// advances by the maximal invalid subpart when the bytes are not valid.
char32_t next_utf8(std::string_view s, std::size_t& pos);

// Integer conversion of a settings text: optional sign and decimal digits, 32-bit;
// throws std::invalid_argument "'<text>' is not a valid integer value".
int str_to_int(const std::string& text);

}  // namespace quenmar
