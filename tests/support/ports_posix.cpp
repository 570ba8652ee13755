/*
 * Probes and takes TCP ports with plain sockets. A port counts as free when a listener can be
 * opened on it, which is then closed at once; whether something accepts is found by connecting.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/ports.hpp"

namespace quenmar::test {

int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The address stays zero, which is INADDR_ANY: the listener takes the port on every IPv4
  // interface.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool port_free(int port) {
  const int fd = listen_on(port);
  // The answer holds for this moment; another process may take the port after the close.
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace quenmar::test
