#include "platform/net_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace quenmar {

std::string first_ipv4(const std::vector<InterfaceAddress>& addresses) {
  for (const auto& a : addresses) {
    // 127.0.0.0/8 counts as loopback also on an interface not flagged so.
    if (a.ipv4.empty() || !a.up || a.loopback || a.ipv4.rfind("127.", 0) == 0) continue;
    return a.ipv4;
  }
  return {};
}

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    InterfaceAddress a;
    a.interface_name = i->ifa_name ? i->ifa_name : "";
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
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

std::string first_ipv4_address() {
  return first_ipv4(interface_addresses());
}

}  // namespace quenmar
