// The POSIX half of platform/errors: errno is the system's own numbering.
#include <cerrno>

#include "platform/errors.hpp"

namespace quenmar {

std::string native_message(int native_code) {
  return system_message(native_code);
}

const std::error_category& errno_category() {
  return std::system_category();
}

bool busy_error(const std::error_code& ec) {
  return (ec.category() == std::system_category() || ec.category() == std::generic_category()) &&
         (ec.value() == EBUSY || ec.value() == EWOULDBLOCK);
}

}  // namespace quenmar
