#pragma once
// Splits a receipt into lines: a line ends at CR LF, a lone CR or a lone LF; a
// break at the very end starts no further line; the text ends at its first NUL.
#include <bit>
#include <cstdint>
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

// Where the run of bytes from `pos` that are plain ASCII (no high bit) and
// no line break (CR, LF) ends: `text.size()` when it runs to the end.
inline std::size_t plain_run_end(std::string_view text, std::size_t pos) {
  // Eight bytes at a time: a byte equal to CR or LF becomes zero after the
  // XOR, and (v - 0x01..) & ~v & 0x80.. flags the zero bytes of a word. The
  // lowest flag is always a true one (a false one only ever follows a true
  // one), so it names the byte (the word read little-endian, as on every
  // system built for).
  static_assert(std::endian::native == std::endian::little);
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  for (std::uint64_t w; pos + 8 <= text.size(); pos += 8) {
    std::memcpy(&w, text.data() + pos, 8);
    const std::uint64_t hit =
        (w & highs) | zero_byte(w ^ (ones * '\r')) | zero_byte(w ^ (ones * '\n'));
    if (hit) return pos + static_cast<std::size_t>(std::countr_zero(hit) / 8);
  }
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80 || c == '\r' || c == '\n') break;
    ++pos;
  }
  return pos;
}

// Appends the lines of `text` (split as for_each_line splits them) to `out`,
// each ended by CR LF, in one pass: the ASCII runs are copied whole and each
// run of other bytes (never wider than a line) goes through
// `convert(out, run)`.
template <class Convert>
void append_crlf_lines(std::string& out, std::string_view text, Convert&& convert) {
  if (const void* nul = std::memchr(text.data(), '\0', text.size()))
    text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    const std::size_t end = plain_run_end(text, pos);
    out.append(text.data() + pos, end - pos);
    pos = end;
    if (pos == n) break;
    const char c = text[pos];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      pos += (c == '\r' && pos + 1 < n && text[pos + 1] == '\n') ? 2 : 1;
      continue;
    }
    std::size_t other_end = pos;
    while (other_end < n && static_cast<unsigned char>(text[other_end]) >= 0x80) ++other_end;
    convert(out, text.substr(pos, other_end - pos));
    pos = other_end;
  }
  // The last line needs its end unless a break ended the text.
  if (n > 0 && text[n - 1] != '\r' && text[n - 1] != '\n') out += "\r\n";
}

}  // namespace quenmar
