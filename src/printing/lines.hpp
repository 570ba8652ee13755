#pragma once
// Splits a receipt into lines: a line ends at CR LF, a lone CR or a lone LF; a
// break at the very end starts no further line; the text ends at its first NUL.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quenmar {

// Calls `fn(line)` for each line, in order, without copying.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  if (const void* nul = std::memchr(text.data(), '\0', text.size()))
    text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* start = p;
  for (; p != end; ++p) {
    if (*p != '\n' && *p != '\r') continue;
    fn(std::string_view(start, static_cast<std::size_t>(p - start)));
    if (*p == '\r' && p + 1 != end && p[1] == '\n') ++p;
    start = p + 1;
  }
  if (start != end) fn(std::string_view(start, static_cast<std::size_t>(end - start)));
}

std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace quenmar
