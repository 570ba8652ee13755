#pragma once
// The binary row buffer of the message layer: one field per parameter (or
// column), each with a one-byte header, no separators.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenmar::tcp {

struct RowField {
  enum class Kind : std::uint8_t { null, bytes, json, callback };
  Kind kind = Kind::null;
  std::string bytes;       // payload: encoded string, packed int, JSON text
  bool continued = false;  // a string's first piece only: the rest comes by more_blob
};

// Splits a row into its fields. Throws std::invalid_argument for a header no
// field may have, or a field cut short.
std::vector<RowField> read_row(std::string_view row);

// A string field's characters: Latin-1 bytes up to an FF marker, then 2-byte
// big-endian UTF-16 units. Returns UTF-8.
std::string decode_row_string(std::string_view encoded);
// The encoded form (without header) of a UTF-8 text.
std::string encode_row_string(std::string_view utf8);

// Builds a row field by field.
class RowWriter {
 public:
  void null() { out_ += '\xC0'; }
  void boolean(bool b) { out_ += b ? '\x60' : '\x20'; }
  void int32(std::int32_t v);
  // The encoded text with its tiny or big header; longer than 65535 encoded
  // bytes is cut (our replies are short status texts).
  void string(std::string_view utf8);
  // The header for `encoded` (tiny or big), `continued` marking a first piece.
  void string_header(std::size_t encoded_size, bool continued = false);
  void json(std::string_view text);
  void append(std::string_view bytes) { out_ += bytes; }

  std::size_t size() const { return out_.size(); }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

}  // namespace quenmar::tcp
