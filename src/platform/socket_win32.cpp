// The Win32 half of platform/socket: Windows does not tell how many bytes the
// peer acknowledged in a form every version has, so a job counts as sent once
// the system took its bytes. Waits use select(): WSAPoll misses a failed
// connect on older Windows, which select() reports in its exception set.
#include <winsock2.h>

#include <climits>

#include "platform/socket.hpp"

namespace quenmar {

namespace {

// select()'s time-out for `deadline`, rounded up (a wait that ends before the
// deadline would only be made again), at most INT_MAX seconds.
timeval select_timeout(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= left.zero()) return timeval{0, 0};
  constexpr long long kMost = static_cast<long long>(INT_MAX) * 1000000;
  long long us = std::chrono::ceil<std::chrono::microseconds>(left).count();
  if (us > kMost) us = kMost;
  return timeval{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
}

// One select() on `s`, for reading or for writing, with its exception set,
// until `deadline`: select's count (SOCKET_ERROR when it failed), and
// whether `s` is in the exception set.
int select_one(SOCKET s, bool write, std::chrono::steady_clock::time_point deadline, bool& failed) {
  fd_set ready;
  fd_set failures;
  FD_ZERO(&ready);
  FD_ZERO(&failures);
  FD_SET(s, &ready);
  FD_SET(s, &failures);
  timeval timeout = select_timeout(deadline);
  const int n =
      ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failures, &timeout);
  failed = n > 0 && FD_ISSET(s, &failures);
  return n;
}

}  // namespace

std::optional<std::uint64_t> acknowledged_sequence(native_socket) {
  return std::nullopt;
}

bool is_listening(native_socket socket) {
  BOOL listening = FALSE;
  int size = sizeof listening;
  return ::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ACCEPTCONN,
                      reinterpret_cast<char*>(&listening), &size) == 0 &&
         listening != FALSE;
}

bool wait_socket(native_socket socket, bool write, std::chrono::steady_clock::time_point deadline) {
  const auto s = static_cast<SOCKET>(socket);
  for (;;) {
    bool failed = false;
    const int n = select_one(s, write, deadline, failed);
    if (n != 0) return true;  // ready, or a failure the next call reports
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

bool connect_pending(int native_code) {
  return native_code == WSAEWOULDBLOCK || native_code == WSAEINPROGRESS;
}

int StreamSocket::open(int family) {
  close();
  const SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return ::WSAGetLastError();
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    const int code = ::WSAGetLastError();
    ::closesocket(s);
    return code;
  }
  socket_ = static_cast<native_socket>(s);
  return 0;
}

int StreamSocket::connect(const void* address, std::size_t size) {
  return ::connect(static_cast<SOCKET>(socket_), static_cast<const sockaddr*>(address),
                   static_cast<int>(size)) == 0
             ? 0
             : ::WSAGetLastError();
}

std::optional<int> StreamSocket::wait_connected(std::chrono::steady_clock::time_point deadline) {
  const auto s = static_cast<SOCKET>(socket_);
  for (;;) {
    bool failed = false;
    const int n = select_one(s, /*write=*/true, deadline, failed);
    if (n == SOCKET_ERROR) return ::WSAGetLastError();
    if (n > 0) {
      // A failed connect shows in the exception set, a made one in the write set.
      if (!failed) return 0;
      const int code = error();
      return code != 0 ? code : WSAECONNREFUSED;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

int StreamSocket::error() {
  int code = 0;
  int size = sizeof code;
  if (::getsockopt(static_cast<SOCKET>(socket_), SOL_SOCKET, SO_ERROR,
                   reinterpret_cast<char*>(&code), &size) != 0)
    return ::WSAGetLastError();
  return code;
}

int StreamSocket::send(const char* data, std::size_t size, std::size_t& sent) {
  const int n = ::send(static_cast<SOCKET>(socket_), data,
                       static_cast<int>(size > INT_MAX ? INT_MAX : size), 0);
  if (n == SOCKET_ERROR) return ::WSAGetLastError();
  sent += static_cast<std::size_t>(n);
  return 0;
}

int StreamSocket::receive(char* data, std::size_t size, std::size_t& received) {
  const int n = ::recv(static_cast<SOCKET>(socket_), data,
                       static_cast<int>(size > INT_MAX ? INT_MAX : size), 0);
  if (n == SOCKET_ERROR) return ::WSAGetLastError();
  received = static_cast<std::size_t>(n);
  return 0;
}

int StreamSocket::shutdown_send() {
  return ::shutdown(static_cast<SOCKET>(socket_), SD_SEND) == 0 ? 0 : ::WSAGetLastError();
}

void StreamSocket::drop_unsent_on_close() {
  const linger option{1, 0};
  ::setsockopt(static_cast<SOCKET>(socket_), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&option), sizeof option);
}

void StreamSocket::close() {
  if (socket_ == kNone) return;
  ::closesocket(static_cast<SOCKET>(socket_));
  socket_ = kNone;
}

}  // namespace quenmar
