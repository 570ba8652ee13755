#pragma once
// Splits a receipt into lines: a line ends at CR LF, a lone CR or a lone LF; a
// break at the very end starts no further line; the text ends at its first NUL.
#include <string>
#include <string_view>
#include <vector>

namespace quenmar {

std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace quenmar
