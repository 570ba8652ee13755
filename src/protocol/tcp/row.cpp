/*
 * Reads and writes rows: runs of fields, each led by a header byte whose bits give the field's
 * kind and how its length is stored. read_row splits a received row but leaves string payloads
 * encoded; decode_row_string turns such a payload into UTF-8, and encode_row_string does the
 * reverse for RowWriter::string. RowWriter appends to a single buffer, so its calls must come in
 * field order.
 */
#include "protocol/tcp/row.hpp"

#include <stdexcept>

#include "platform/text.hpp"
#include "protocol/tcp/wire_json.hpp"

namespace quenmar::tcp {
namespace {

// The bytes 01 02 give 258. read_row passes two or four bytes, which fit even a 32-bit size.
std::size_t big_endian(std::string_view bytes) {
  std::size_t v = 0;
  for (const char c : bytes) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

}  // namespace

std::vector<RowField> read_row(std::string_view row) {
  std::vector<RowField> fields;
  std::size_t pos = 0;
  const auto take = [&](std::size_t n) {
    // pos never passes the row's end, so this subtraction cannot wrap, whereas pos + n could for a
    // large announced length.
    if (row.size() - pos < n) throw std::invalid_argument("Campo da linha incompleto");
    const auto s = row.substr(pos, n);
    pos += n;
    return s;
  };
  while (pos < row.size()) {
    const auto h = static_cast<unsigned char>(row[pos++]);
    RowField f;
    // The order of these tests is the order in which the header bits decide.
    if (h & 0x80) {
      f.kind = RowField::Kind::null;
    } else if (h & 0x20) {
      f.kind = RowField::Kind::bytes;
      // With a length of zero, bit 40 marks no continuation: 60 is how RowWriter writes true, a
      // field with an empty payload.
      f.continued = (h & 0x40) != 0 && (h & 0x1F) != 0;
      f.bytes = take(h & 0x1F);
    } else if (h == 0x02) {
      f.kind = RowField::Kind::callback;
    } else if (h & 0x10) {
      f.kind = RowField::Kind::bytes;
      f.continued = (h & 0x40) != 0;
      f.bytes = take(big_endian(take(2)));
    } else if (h & 0x40) {
      f.kind = RowField::Kind::json;
      f.bytes = take(big_endian(take(4)));
    } else if (h == 0x00) {
      // Legacy NUL-terminated string.
      const auto end = row.find('\0', pos);
      if (end == std::string_view::npos) throw std::invalid_argument("Campo da linha incompleto");
      f.kind = RowField::Kind::bytes;
      f.bytes = row.substr(pos, end - pos);
      pos = end + 1;
    } else {
      throw std::invalid_argument("Tipo de campo não suportado na linha");
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

std::string decode_row_string(std::string_view encoded) {
  // ASCII bytes (the usual text) are their own characters, in UTF-8 too.
  if (ascii_run_end(encoded) == encoded.size()) return std::string(encoded);
  std::u16string units;
  units.reserve(encoded.size());
  std::size_t i = 0;
  for (; i < encoded.size() && encoded[i] != '\xFF'; ++i)
    units += static_cast<char16_t>(static_cast<unsigned char>(encoded[i]));
  if (i < encoded.size()) {
    // After the marker every character is a big-endian pair; an odd last
    // byte is no character.
    for (++i; i + 1 < encoded.size(); i += 2)
      units += static_cast<char16_t>(static_cast<unsigned char>(encoded[i]) << 8 |
                                     static_cast<unsigned char>(encoded[i + 1]));
    if (i < encoded.size()) units += u'\uFFFD';
  }
  return utf16_to_utf8(units);
}

std::string encode_row_string(std::string_view utf8) {
  // A leading ASCII run (the whole of the usual text) goes as it stands.
  const std::size_t ascii = ascii_run_end(utf8);
  std::string out(utf8.substr(0, ascii));
  if (ascii == utf8.size()) return out;
  bool wide = false;
  for (const char16_t u : utf8_to_utf16(utf8.substr(ascii))) {
    // FF is the marker, so U+00FF needs the wide form too. Once wide, every later unit takes two
    // bytes: é€a becomes E9 FF 20 AC 00 61.
    if (!wide && u <= 0xFE) {
      out += static_cast<char>(u);
      continue;
    }
    if (!wide) {
      out += '\xFF';
      wide = true;
    }
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u & 0xFF);
  }
  return out;
}

void RowWriter::int32(std::int32_t v) {
  // Negating as unsigned keeps the lowest int32 defined: its magnitude is 80000000. The header
  // holds the sign (bit 40 for zero and up) and the byte count, so 5 is written 61 05, -5 is 21 05
  // and 0 is the lone byte 60.
  std::uint32_t magnitude =
      v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
  unsigned char bytes[4];
  int n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto b = static_cast<unsigned char>(magnitude >> shift);
    if (n == 0 && b == 0) continue;
    bytes[n++] = b;
  }
  out_ += static_cast<char>(0x20 | (v >= 0 ? 0x40 : 0) | n);
  out_.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

void RowWriter::string_header(std::size_t encoded_size, bool continued) {
  const char more = continued ? 0x40 : 0;
  // The tiny header has five bits for the length. A first piece takes the big form whatever its
  // size; its two length bytes hold at most 65535, which the caller must respect.
  if (encoded_size <= 31 && !continued) {
    out_ += static_cast<char>(0x20 | encoded_size);
  } else {
    out_ += static_cast<char>(0x10 | more);
    out_ += static_cast<char>(encoded_size >> 8);
    out_ += static_cast<char>(encoded_size & 0xFF);
  }
}

void RowWriter::string(std::string_view utf8) {
  std::string encoded = encode_row_string(utf8);
  if (encoded.size() > 0xFFFF) {
    encoded.resize(0xFFFF);
    // Do not leave half of a 2-byte unit behind the marker.
    const auto marker = encoded.find('\xFF');
    // No byte before the marker can be FF, so the first one found is the marker.
    if (marker != std::string::npos && (encoded.size() - marker - 1) % 2 != 0) encoded.pop_back();
  }
  string_header(encoded.size());
  out_ += encoded;
}

void RowWriter::json(std::string_view text) {
  out_ += '\x40';
  for (int shift = 24; shift >= 0; shift -= 8) out_ += static_cast<char>(text.size() >> shift);
  out_ += text;
}

}  // namespace quenmar::tcp
