#pragma once
// What the listener needs to know of the system's sockets.
#include <cstdint>

namespace quenmar {

// Sets the options a listening socket needs before bind, so that a port held
// by another socket is refused and a restart binds again at once: address
// reuse on POSIX; nothing on Windows, whose SO_REUSEADDR would take a held
// port. Returns 0 or the system's error number.
int prepare_listening_socket(std::uintptr_t socket);

// True for the system's numbers of "out of descriptors or buffers", after
// which accepting again at once would spin.
bool out_of_resources(int native_code);

// True for the system's numbers of "permission denied".
bool access_denied(int native_code);

}  // namespace quenmar
