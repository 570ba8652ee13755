// The Win32 half of platform/socket: Windows does not tell how many bytes the
// peer acknowledged in a form every version has, so a job counts as sent once
// the system took its bytes.
#include <winsock2.h>

#include "platform/socket.hpp"

namespace quenmar {

std::optional<std::uint64_t> acknowledged_sequence(native_socket) { return std::nullopt; }

bool is_listening(native_socket socket) {
  BOOL listening = FALSE;
  int size = sizeof listening;
  return ::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ACCEPTCONN,
                      reinterpret_cast<char*>(&listening), &size) == 0 &&
         listening != FALSE;
}

}  // namespace quenmar
