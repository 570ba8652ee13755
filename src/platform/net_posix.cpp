// The POSIX half of platform/net and of the interface addresses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net.hpp"
#include "platform/net_address.hpp"

namespace quenmar {

int prepare_listening_socket(std::uintptr_t socket) {
  const int on = 1;
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0
             ? 0
             : errno;
}

bool out_of_resources(int e) {
  // EMFILE is the process's own descriptor limit, ENFILE the whole system's.
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

bool access_denied(int e) {
  return e == EACCES || e == EPERM;
}

std::string machine_name() {
  char name[256] = {};
  // gethostname need not terminate a name it cuts short; holding back one byte of the zeroed
  // buffer keeps the text ended.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs lists one entry per address, so an interface with IPv4 and IPv6 comes up more
    // than once; entries of other families stay in the result with an empty ipv4, which first_ipv4
    // skips.
    InterfaceAddress a;
    a.interface_name = i->ifa_name ? i->ifa_name : "";
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    // ifa_addr is null for an interface that has no address.
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) a.ipv4 = text;
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace quenmar
