// Percent and Base64 decoding of the print value, and the JSON carrier.
#include <boost/json.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/text.hpp"
#include "protocol/print_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The one-pass decoder gives what the two steps and the UTF-8 repair give.
  std::string stepwise, one_pass;
  try {
    stepwise = quenmar::sanitize_utf8(quenmar::base64_decode(quenmar::percent_decode(input)));
  } catch (const std::invalid_argument& e) {
    stepwise = std::string("\0", 1) + e.what();
  }
  try {
    one_pass = quenmar::decode_print_value(input);
    // A value that decodes must survive the client's encoding round trip.
    if (quenmar::decode_print_value(quenmar::encode_print_value(one_pass)) != one_pass)
      __builtin_trap();
  } catch (const std::invalid_argument& e) {
    one_pass = std::string("\0", 1) + e.what();
  }
  if (one_pass != stepwise) __builtin_trap();
  (void)quenmar::base64_decode(input);
  boost::system::error_code ec;
  const auto carrier = boost::json::parse(input, ec);
  if (!ec) {
    try {
      (void)quenmar::decode_print_value(quenmar::json_carrier_value(carrier));
    } catch (const std::invalid_argument&) {
    }
  }
  return 0;
}
