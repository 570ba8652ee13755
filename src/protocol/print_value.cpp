/*
 * Turns text into the Base64 and percent-encoded form of a print value, and back. Encoding chains
 * the two single steps; decoding fuses their reverses into one loop driven by lookup tables built
 * at compile time. The functions share no mutable state, so they can be called in any order. A
 * malformed '%' escape throws, while a character outside the Base64 alphabet is skipped.
 */
#include "protocol/print_value.hpp"

#include <array>
#include <boost/json.hpp>
#include <stdexcept>

#include "platform/text.hpp"

namespace quenmar {
namespace {

// Gives -1 for a non-digit, so callers can test both digits before combining them: '2' and 'B'
// make 2 * 16 + 11 = 43, which is '+'.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::array<signed char, 256> make_base64_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kBase64 = make_base64_table();

// The Base64 value of a character that stands for itself in a print value
// (not an escape, not a blank), or -1.
constexpr std::array<signed char, 256> make_plain_table() {
  auto t = make_base64_table();
  // A bare '+' is a blank here, so it must leave the fast path; only as %2B does it count as
  // Base64 value 62. '%' and '=' are -1 already.
  t['+'] = -1;
  return t;
}
constexpr auto kPlain = make_plain_table();

// The failure of a '%' at `i` that has no two hexadecimal digits behind it.
[[noreturn]] void bad_escape(std::string_view text, std::size_t i) {
  if (i + 2 >= text.size())
    throw std::invalid_argument(
        "Codificação de URL inválida: '%' sem dois dígitos "
        "hexadecimais no fim do texto (posição " +
        std::to_string(i + 1) + ")");
  // The two characters may be cut out of a longer UTF-8 sequence, so they are sanitised before
  // they enter the message. Positions count from 1.
  throw std::invalid_argument(
      "Codificação de URL inválida: '%" + sanitize_utf8(text.substr(i + 1, 2)) +
      "' não é um código hexadecimal (posição " + std::to_string(i + 1) + ")");
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      // Both digits must lie inside the text: a '%' at index 3 needs a size of at least 6.
      if (i + 2 >= text.size()) bad_escape(text, i);
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) bad_escape(text, i);
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = kBase64[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    // "TWE=" traced: T and W (19, 22) give 12 bits, of which the top 8 are 77, 'M'; E (4) brings
    // the 4 left over to 10 bits and yields 97, 'a'. The last 2 bits are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes remain, padded with zero bits and filled up with '=': "M" becomes "TQ==" and
  // "Ma" becomes "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

// For example "Ma" becomes "TWE=" and then "TWE%3D".
std::string encode_print_value(std::string_view text) { return percent_encode(base64_encode(text)); }

std::string decode_print_value(std::string_view value) {
  // Both steps in one pass and one buffer: each percent-decoded byte goes
  // straight to the Base64 decoder, which skips what is not in its alphabet.
  std::string out(value.size() / 4 * 3 + 3, '\0');
  // Written without bounds checks: a byte needs 8 bits and a character brings at most 6, so 7
  // characters make at most 5 bytes, where the buffer has 7 / 4 * 3 + 3 = 6.
  char* o = out.data();
  unsigned buffer = 0;
  int bits = 0;
  const std::size_t n = value.size();
  const auto* v4 = reinterpret_cast<const unsigned char*>(value.data());
  for (std::size_t i = 0; i < n; ++i) {
    // On a whole group, four plain characters make three bytes at once (the
    // common case: a value has escapes only for '+', '/' and '=').
    if (bits == 0) {
      while (i + 4 <= n) {
        const int a = kPlain[v4[i]], b = kPlain[v4[i + 1]], c = kPlain[v4[i + 2]],
                  d = kPlain[v4[i + 3]];
        // -1 has the sign bit set, so the OR is negative as soon as one of the four is not plain.
        // Nothing has been consumed then, and the code below takes the next character singly.
        if ((a | b | c | d) < 0) break;
        const unsigned group = static_cast<unsigned>(a << 18 | b << 12 | c << 6 | d);
        o[0] = static_cast<char>(group >> 16);
        o[1] = static_cast<char>(group >> 8);
        o[2] = static_cast<char>(group);
        o += 3;
        i += 4;
      }
      // The groups may have used up the value, and value[i] below would then lie past its end.
      if (i == n) break;
    }
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '+') continue;  // a blank
    if (c == '%') {
      if (i + 1 < n && value[i + 1] == '%') {  // a '%'
        ++i;
        continue;
      }
      if (i + 2 >= n) bad_escape(value, i);
      const int hi = hex_value(value[i + 1]), lo = hex_value(value[i + 2]);
      if (hi < 0 || lo < 0) bad_escape(value, i);
      c = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    }
    const int v = kBase64[c];
    if (v < 0) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Cuts the buffer to the bytes written; fewer than 8 leftover bits are dropped, as in
  // base64_decode.
  out.resize(static_cast<std::size_t>(o - out.data()));
  // Valid UTF-8 (ASCII above all) is given back as it stands, not copied.
  return sanitize_utf8_in_place(std::move(out));
}

std::string json_carrier_value(const boost::json::value& carrier) {
  const auto* object = carrier.if_object();
  if (!object)
    throw std::invalid_argument("O valor deve ser um objeto JSON com um único membro texto");
  // Must precede the size check, which would refuse the empty object.
  if (object->empty()) return {};
  if (object->size() != 1)
    throw std::invalid_argument("O objeto JSON deve ter um único membro (recebidos " +
                                std::to_string(object->size()) + ")");
  const auto* text = object->begin()->value().if_string();
  if (!text)
    throw std::invalid_argument("O membro do objeto JSON deve ser um texto");
  return std::string(text->data(), text->size());
}

}  // namespace quenmar
