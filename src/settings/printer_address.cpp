#include "settings/printer_address.hpp"

#include <stdexcept>

#include "platform/text.hpp"

namespace quenmar {
namespace {

constexpr std::string_view kScheme = "tcp://";

bool host_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Hexadecimal groups and colons, an embedded IPv4 tail, and a zone after '%'.
bool ipv6_text(std::string_view s) {
  // Without a '%' zone is npos, so the whole text is the address. "fe80::1%eth0" splits into
  // "fe80::1" and "eth0".
  const auto zone = s.find('%');
  const std::string_view address = s.substr(0, zone);
  if (address.find(':') == std::string_view::npos) return false;
  for (const char c : address)
    if (hex_digit_value(c) < 0 && c != ':' && c != '.') return false;
  if (zone == std::string_view::npos) return true;
  const std::string_view name = s.substr(zone + 1);
  if (name.empty()) return false;
  for (const char c : name)
    if (!host_name_character(c)) return false;
  return true;
}

[[noreturn]] void refuse(std::string_view text, const std::string& why) {
  throw std::invalid_argument("Endereço de impressora de rede inválido: \"" + std::string(text) +
                              "\" (" + why + "; use tcp://HOST ou tcp://HOST:PORTA)");
}

}  // namespace

std::string NetworkPrinterAddress::text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(kScheme) + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Looks at the prefix alone, in any letter case, so a true result does not mean that the address
// is valid.
bool is_network_printer(std::string_view vimpressora) {
  const std::string t = trim_blanks(vimpressora);
  return t.size() >= kScheme.size() &&
         iequals(std::string_view(t).substr(0, kScheme.size()), kScheme);
}

std::optional<NetworkPrinterAddress> network_printer_address(std::string_view vimpressora) {
  if (!is_network_printer(vimpressora)) return std::nullopt;
  const std::string whole = trim_blanks(vimpressora);
  // This view points into `whole`, which therefore has to stay alive and unchanged while the parts
  // are read.
  std::string_view rest = std::string_view(whole).substr(kScheme.size());
  // A single '/' at the end, as a browser's address bar leaves it.
  if (rest.ends_with('/')) rest.remove_suffix(1);

  NetworkPrinterAddress a;
  std::string_view port_text;
  bool has_port = false;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) refuse(whole, "falta o \"]\" do endereço IPv6");
    a.host = std::string(rest.substr(1, close - 1));
    if (!ipv6_text(a.host)) refuse(whole, "endereço IPv6 inválido");
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') refuse(whole, "depois do \"]\" só pode vir \":PORTA\"");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // The first and last colon differ only when there are at least two; with none, both searches
    // give npos and the test passes.
    if (rest.find(':') != rest.rfind(':')) refuse(whole, "um endereço IPv6 vai entre colchetes");
    const auto colon = rest.find(':');
    a.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      has_port = true;
    }
    if (a.host.empty()) refuse(whole, "falta o nome ou endereço da impressora");
    if (a.host.size() > 253) refuse(whole, "nome longo demais");
    for (const char c : a.host)
      if (!host_name_character(c)) refuse(whole, "caractere inválido no nome");
  }
  if (has_port) {
    // The digit test comes before parsing so that signs and blanks, as in "+9100", are refused.
    const bool digits_only =
        !port_text.empty() && port_text.find_first_not_of("0123456789") == std::string_view::npos;
    const auto port = digits_only ? parse_int<int>(port_text) : std::nullopt;
    if (!port || *port < 1 || *port > 65535) refuse(whole, "a porta deve ser de 1 a 65535");
    a.port = static_cast<unsigned short>(*port);
  }
  return a;
}

}  // namespace quenmar
