#pragma once
// Asio's error codes as the platform layer's messages take them.
#include <boost/system/error_code.hpp>
#include <system_error>

namespace quenmar {

// The system's own numbers keep the system category (so their message is the
// system's, in Portuguese); other categories keep their own text.
inline std::error_code to_std_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return std::error_code(ec.value(), std::system_category());
  return static_cast<std::error_code>(ec);
}

}  // namespace quenmar
