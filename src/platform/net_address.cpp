#include "platform/net_address.hpp"

namespace quenmar {

std::string first_ipv4(const std::vector<InterfaceAddress>& addresses) {
  for (const auto& a : addresses) {
    // 127.0.0.0/8 counts as loopback also on an interface not flagged so.
    if (a.ipv4.empty() || !a.up || a.loopback || a.ipv4.rfind("127.", 0) == 0) continue;
    return a.ipv4;
  }
  return {};
}

std::string first_ipv4_address() {
  return first_ipv4(interface_addresses());
}

}  // namespace quenmar
