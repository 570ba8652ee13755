// The Win32 half of platform/net and of the interface addresses.
#include <winsock2.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include "platform/net.hpp"
#include "platform/net_address.hpp"
#include "platform/wide_win32.hpp"

namespace quenmar {

int prepare_listening_socket(std::uintptr_t) {
  // No option: Windows then refuses a port that another socket holds, and
  // (unlike with SO_EXCLUSIVEADDRUSE) binds again at once past the served
  // connections that linger after a stop. SO_REUSEADDR would let the port be
  // taken from its holder.
  return 0;
}

bool out_of_resources(int e) {
  return e == WSAEMFILE || e == WSAENOBUFS || e == ERROR_NOT_ENOUGH_MEMORY ||
         e == ERROR_NO_SYSTEM_RESOURCES;
}

bool access_denied(int e) {
  return e == WSAEACCES || e == ERROR_ACCESS_DENIED;
}

std::string machine_name() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return narrow(std::wstring_view(name, size));
}

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && r == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    r = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                               reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (r != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      InterfaceAddress entry;
      entry.interface_name = a->FriendlyName ? narrow(a->FriendlyName) : std::string();
      entry.up = a->OperStatus == IfOperStatusUp;
      entry.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      if (u->Address.lpSockaddr && u->Address.lpSockaddr->sa_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) entry.ipv4 = text;
      }
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace quenmar
