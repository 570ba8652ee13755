/*
 * Collects for_each_line's views into a vector; they point into `text`, which must outlive them.
 */
#include "printing/lines.hpp"

namespace quenmar {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&lines](std::string_view line) { lines.push_back(line); });
  return lines;
}

}  // namespace quenmar
