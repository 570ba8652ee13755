#pragma once
// The machine's address as the desktop window shows it.
#include <string>
#include <vector>

namespace quenmar {

// One address of a network interface, in the order the system lists them.
struct InterfaceAddress {
  std::string interface_name;
  std::string ipv4;  // dotted text; empty for an address of another family
  bool up = false;
  bool loopback = false;
};

// The first IPv4 address of an interface that is up and not a loopback, in
// the given order; empty when there is none.
std::string first_ipv4(const std::vector<InterfaceAddress>& addresses);

// The machine's interface addresses in the system's order (getifaddrs,
// GetAdaptersAddresses).
std::vector<InterfaceAddress> interface_addresses();

// The machine's host name (gethostname, the computer's DNS host name);
// empty when the system gives none.
std::string machine_name();

// first_ipv4 of the machine's addresses.
std::string first_ipv4_address();

}  // namespace quenmar
