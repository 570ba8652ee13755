/*
 * Converts text between UTF-8, UTF-16, Windows-1252 and Latin-1, and does small chores such as
 * trimming and ASCII upper case. Conversions go through single code points: next_utf8 takes one
 * from UTF-8 and moves the position, append_utf8 writes one out. Malformed UTF-8 does not throw;
 * it becomes U+FFFD, or '?' in Windows-1252. next_utf8 moves on by at least one byte per call,
 * which is what ends the loops built on it.
 */
#include "platform/text.hpp"

#include <array>
#include <cstring>
#include <stdexcept>

namespace quenmar {
namespace {

// Code points of bytes 0x80..0x9F. The five bytes Windows leaves undefined
// map to the C1 control of the same value, as Windows' own table does.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t cp1252_to_code_point(unsigned char b) {
  if (b >= 0x80 && b <= 0x9F) return kHigh[b - 0x80];
  return b;
}

// Code points 0x80 to 0x9F are not taken as they are: only the five undefined ones stand in the
// table, so U+0081 gives 0x81 and U+0085 gives -1.
int code_point_to_cp1252(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (std::size_t i = 0; i < kHigh.size(); ++i)
    if (kHigh[i] == cp) return static_cast<int>(0x80 + i);
  return -1;
}

}  // namespace

// Needs pos < s.size(), as the first byte is read unchecked. E2 82 AC builds 2, then 0x82, then
// 0x20AC. A sequence that breaks off gives one U+FFFD for its good bytes: E2 82 41 stops at 41,
// which is then read on its own.
char32_t next_utf8(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // A second byte below A0 would spell a code point under 0x800, which belongs in a shorter
    // form.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return 0xFFFD;
  }
  std::size_t i = pos + 1;
  for (int k = 1; k < len; ++k, ++i) {
    if (i >= s.size()) {
      pos = i;
      return 0xFFFD;
    }
    const unsigned char b = byte(i);
    const unsigned char min = (k == 1) ? lo : 0x80;
    const unsigned char max = (k == 1) ? hi : 0xBF;
    if (b < min || b > max) {
      pos = i;  // the offending byte starts the next character
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_cp1252(std::string_view utf8) {
  std::string out;
  // Enough for the whole result: each character takes at least one byte of UTF-8 and gives exactly
  // one here.
  out.reserve(utf8.size());
  append_cp1252(out, utf8);
  return out;
}

void append_cp1252(std::string& out, std::string_view utf8) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const unsigned char b = static_cast<unsigned char>(utf8[pos]);
    if (b < 0x80) {  // fast path for ASCII runs
      out += static_cast<char>(b);
      ++pos;
      continue;
    }
    const int c = code_point_to_cp1252(next_utf8(utf8, pos));
    out += c < 0 ? '?' : static_cast<char>(c);
  }
}

std::string from_cp1252(std::string_view cp1252) {
  std::string out;
  out.reserve(cp1252.size());
  for (const char c : cp1252) append_utf8(out, cp1252_to_code_point(static_cast<unsigned char>(c)));
  return out;
}

std::size_t ascii_run_end(std::string_view s, std::size_t pos) {
  // Eight bytes at a time while none has its high bit set.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::uint64_t word; pos + 8 <= s.size(); pos += 8) {
    std::memcpy(&word, s.data() + pos, 8);
    // The word is only tested for a high bit, so byte order does not matter; the byte loop below
    // finds the exact place.
    if (word & kHighBits) break;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Receipts are mostly ASCII: copy such runs whole.
    const std::size_t run = ascii_run_end(bytes, pos);
    out.append(bytes.substr(pos, run - pos));
    pos = run;
    if (pos >= bytes.size()) break;
    const std::size_t start = pos;
    const char32_t cp = next_utf8(bytes, pos);
    if (cp == 0xFFFD && !(pos - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD"))
      append_utf8(out, 0xFFFD);
    else
      out.append(bytes.substr(start, pos - start));
  }
  return out;
}

// Well-formed text is moved through without a copy. The first fault hands the whole text to
// sanitize_utf8, which starts again from the beginning.
std::string sanitize_utf8_in_place(std::string&& bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    pos = ascii_run_end(bytes, pos);
    if (pos >= bytes.size()) break;
    const std::size_t start = pos;
    // A real U+FFFD, spelled EF BF BD, decodes to the same value as a fault; without the byte
    // check it would force a needless copy.
    if (next_utf8(bytes, pos) == 0xFFFD &&
        !(pos - start == 3 && std::string_view(bytes).substr(start, 3) == "\xEF\xBF\xBD"))
      return sanitize_utf8(bytes);
  }
  return std::move(bytes);
}

int str_to_int(std::string_view text) {
  if (const auto v = parse_int<std::int32_t>(text)) return *v;
  throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
}

// Blank means every byte up to 32, so tabs, line ends and other control bytes go too. The casts
// keep bytes from 0x80 up from counting as negative where char is signed.
std::string trim_blanks(std::string_view text) {
  std::size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= 32) ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32) --last;
  return std::string(text.substr(first, last - first));
}

// Bytes outside a to z stay, so UTF-8 sequences pass through whole and the locale has no say.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = next_utf8(utf8, pos);
    if (cp > 0xFFFF) {
      // U+1F600 less 0x10000 is 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200,
      // give DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 | (cp >> 10));
      out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, cp);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

// Latin-1 bytes equal their code points, 0x80 to 0x9F included: 0x80 becomes the control U+0080,
// where from_cp1252 gives the euro sign.
std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (const char c : latin1) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace quenmar
