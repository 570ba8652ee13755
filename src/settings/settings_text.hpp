#pragma once
// Small text routines of the settings file and its readers (UTF-8 texts).
// trim_blanks and ascii_upper, used with these, live in platform/text.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace quenmar {

// The digits 0 to 9 of a text, in order, after trimming it.
std::string somenteNumeros(std::string_view text);

// Upper case as a Windows-1252 system does it: a-z, the accented letters,
// ÿ, š, œ and ž. Letters without a single upper case there (ß, µ) stay.
std::string upper_case(std::string_view utf8);

// A Boolean text: a number (zero false, other true) or "True"/"False" in any
// letter case. Throws std::invalid_argument "'<text>' is not a valid boolean value".
bool str_to_bool(const std::string& text);

// The first `count` characters of a UTF-8 text.
std::string utf8_prefix(std::string_view utf8, std::size_t count);

}  // namespace quenmar
