#pragma once
// Decoding of the print value: percent-decoding, then Base64, then the bytes
// read as UTF-8 (invalid sequences become U+FFFD).
#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

namespace quenmar {

// "%XX" is a byte, "%%" a '%', '+' a blank, anything else itself. Throws
// std::invalid_argument for a '%' without two hexadecimal digits behind it.
std::string percent_decode(std::string_view text);

// RFC 4648 with '+' and '/'; characters outside the alphabet (padding, blanks,
// line breaks, anything else) are skipped, so it never fails.
std::string base64_decode(std::string_view text);

// What a client sends: the text's bytes in Base64, then every character
// that is not a letter or a digit percent-encoded.
std::string encode_print_value(std::string_view text);
std::string base64_encode(std::string_view bytes);
std::string percent_encode(std::string_view text);

// Both steps, then the bytes made valid UTF-8.
std::string decode_print_value(std::string_view value);

// The print value carried by updateprint_json's object: the string value of
// a one-member object (any key), or "" for the empty object. Throws
// std::invalid_argument for any other shape.
std::string json_carrier_value(const boost::json::value& carrier);

}  // namespace quenmar
