// The Win32 half of platform/socket: Windows does not tell how many bytes the
// peer acknowledged in a form every version has, so a job counts as sent once
// the system took its bytes.
#include "platform/socket.hpp"

namespace quenmar {

std::optional<std::uint64_t> acknowledged_sequence(native_socket) { return std::nullopt; }

}  // namespace quenmar
