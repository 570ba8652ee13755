// Percent and Base64 decoding of the print value, and the JSON carrier.
#include <boost/json.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "server/print_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  try {
    const std::string text = quenmar::decode_print_value(input);
    // A value that decodes must survive the client's encoding round trip.
    if (quenmar::decode_print_value(quenmar::encode_print_value(text)) != text) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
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
