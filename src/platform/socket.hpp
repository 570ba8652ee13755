#pragma once
// What the system tells about a connected TCP socket beyond the socket
// interface itself, and a TCP socket driven by plain system calls for the
// connections that wait on one socket at a time (no event loop).
#include <chrono>
#include <cstddef>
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

// Waits until `socket` is ready to write (connected, room to send, or
// failed) when `write`, else to read (bytes, the peer's close, or a
// failure); false when `deadline` comes first. A failure of the wait itself
// counts as ready: the next call on the socket reports it.
bool wait_socket(native_socket socket, bool write, std::chrono::steady_clock::time_point deadline);

// True for the error number of a connection that is still being made.
bool connect_pending(int native_code);

// A non-blocking TCP socket that it closes when destroyed. Each call is one
// system call and returns the system's error number (errno, or Winsock's on
// Windows), 0 when it succeeded; nothing throws.
class StreamSocket {
 public:
  StreamSocket() = default;
  ~StreamSocket() { close(); }
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  // A new socket of the address family `family`, non-blocking already.
  int open(int family);
  // Starts connecting to the socket address at `address` (`size` bytes):
  // connect_pending() of the result tells a connection under way.
  int connect(const void* address, std::size_t size);
  // Waits for the connection under way: 0 once it is made, the error that
  // ended it, nothing when `deadline` comes first.
  std::optional<int> wait_connected(std::chrono::steady_clock::time_point deadline);
  // The socket's pending error (SO_ERROR), 0 when none.
  int error();
  // Sends what it can of `size` bytes, adding their count to `sent`.
  int send(const char* data, std::size_t size, std::size_t& sent);
  // Receives up to `size` bytes into `received`; 0 bytes and no error: the
  // peer closed its side.
  int receive(char* data, std::size_t size, std::size_t& received);
  // No more bytes follow from this side.
  int shutdown_send();
  // The close drops whatever has not been sent yet and resets the connection.
  void drop_unsent_on_close();
  void close();

  bool is_open() const { return socket_ != kNone; }
  native_socket native() const { return socket_; }

 private:
  static constexpr native_socket kNone = static_cast<native_socket>(-1);
  native_socket socket_ = kNone;
};

}  // namespace quenmar
