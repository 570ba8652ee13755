#pragma once
// A thermal printer on the network, named in vimpressora as
// tcp://HOST[:PORT]: a host name, an IPv4 address or an IPv6 address in
// brackets, and the port of the printer's raw socket (9100 when omitted).
#include <optional>
#include <string>
#include <string_view>

namespace quenmar {

inline constexpr unsigned short kNetworkPrinterPort = 9100;

struct NetworkPrinterAddress {
  std::string host;  // without brackets
  unsigned short port = kNetworkPrinterPort;

  // tcp://HOST:PORT, the form used in messages.
  std::string text() const;
};

// True when `vimpressora` is written in the network form (it begins with
// "tcp://", any letter case, after blanks), valid or not.
bool is_network_printer(std::string_view vimpressora);

// The address of a printer written in the network form, or nothing for any
// other text (a device or file path, a page printer's name). Throws
// std::invalid_argument with a Portuguese message when the network form is
// malformed.
std::optional<NetworkPrinterAddress> network_printer_address(std::string_view vimpressora);

}  // namespace quenmar
