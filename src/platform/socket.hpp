#pragma once
// What the system tells about a connected TCP socket beyond the socket
// interface itself.
#include <cstdint>
#include <optional>

namespace quenmar {

// The system's handle of a socket.
#ifdef _WIN32
using native_socket = std::uintptr_t;
#else
using native_socket = int;
#endif

// How many sequence numbers the peer has acknowledged on `socket` since it
// was created: the handshake, then every byte received. Nothing when the
// system does not tell.
std::optional<std::uint64_t> acknowledged_sequence(native_socket socket);

// True while `socket` is a listening socket (the system's own word: one that
// was shut down, or is no longer open, is not).
bool is_listening(native_socket socket);

}  // namespace quenmar
