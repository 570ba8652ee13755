// The POSIX half of platform/socket: Linux's TCP_INFO, poll() and the plain
// socket calls.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "platform/socket.hpp"

namespace quenmar {

namespace {

// poll()'s time-out for `deadline`, rounded up: a wait that ends before the
// deadline would only be made again.
int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

std::optional<std::uint64_t> acknowledged_sequence(native_socket socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // Kernels older than 4.1 hand back a shorter record without the count.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return std::nullopt;
  return info.tcpi_bytes_acked;
}

bool is_listening(native_socket socket) {
  int listening = 0;
  socklen_t size = sizeof listening;
  return ::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

bool wait_socket(native_socket socket, bool write, std::chrono::steady_clock::time_point deadline) {
  pollfd entry{socket, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int n = ::poll(&entry, 1, poll_timeout(deadline));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
    if (n == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

bool connect_pending(int native_code) {
  // An interrupted connect goes on in the background, as one under way.
  return native_code == EINPROGRESS || native_code == EINTR;
}

int StreamSocket::open(int family) {
  close();
  const int s = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  socket_ = s;
  return 0;
}

int StreamSocket::connect(const void* address, std::size_t size) {
  return ::connect(socket_, static_cast<const sockaddr*>(address), static_cast<socklen_t>(size)) ==
                 0
             ? 0
             : errno;
}

std::optional<int> StreamSocket::wait_connected(std::chrono::steady_clock::time_point deadline) {
  pollfd entry{socket_, POLLOUT, 0};
  for (;;) {
    const int n = ::poll(&entry, 1, poll_timeout(deadline));
    if (n < 0 && errno != EINTR) return errno;
    if (n > 0) {
      // Writable without an error or a hang-up: connected, with no need to
      // ask for the error.
      if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) return 0;
      const int code = error();
      return code != 0 ? code : ECONNREFUSED;
    }
    if (n == 0 && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

int StreamSocket::error() {
  int code = 0;
  socklen_t size = sizeof code;
  if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &code, &size) != 0) return errno;
  return code;
}

int StreamSocket::send(const char* data, std::size_t size, std::size_t& sent) {
  // MSG_NOSIGNAL: a printer that went away fails the call instead of
  // raising SIGPIPE.
  const ssize_t n = ::send(socket_, data, size, MSG_NOSIGNAL);
  if (n < 0) return errno;
  sent += static_cast<std::size_t>(n);
  return 0;
}

int StreamSocket::receive(char* data, std::size_t size, std::size_t& received) {
  const ssize_t n = ::recv(socket_, data, size, 0);
  if (n < 0) return errno;
  received = static_cast<std::size_t>(n);
  return 0;
}

int StreamSocket::shutdown_send() {
  return ::shutdown(socket_, SHUT_WR) == 0 ? 0 : errno;
}

void StreamSocket::drop_unsent_on_close() {
  const linger option{1, 0};
  ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

void StreamSocket::close() {
  if (socket_ == kNone) return;
  // Linux releases the descriptor even when close reports an error.
  ::close(socket_);
  socket_ = kNone;
}

}  // namespace quenmar
