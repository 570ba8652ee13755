#include "support/desktop_support.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "platform/text.hpp"
#include "settings/scrambler.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_text.hpp"
#include "support/temp_dir.hpp"

namespace quenmar::test {

void write_desktop_cfg(const std::string& folder, const std::string& porta,
                       const std::string& usuario, const std::string& senha,
                       const std::string& printer) {
  SettingsLines l;
  l[0] = embaralha(to_cp1252(porta));
  // The dialog stores the user and the password in upper case.
  l[1] = embaralha(to_cp1252(upper_case(usuario)));
  l[2] = embaralha(to_cp1252(upper_case(senha)));
  l[3] = embaralha("0");
  l[4] = "1";
  l[5] = to_cp1252(printer);
  l[6] = "11";
  l[7] = "N";
  l[8] = "10";
  l[9] = "10";
  l[10] = "N";
  l[11] = "N";
  l[12] = "EPSON";
  write_settings_lines(folder + kSettingsFileName, l);
}

void write_sys_info(const std::string& folder) {
  write_file(folder + "SYS_INFO.INI", "DATABASE_PATH=/srv/dados/BASE.FDB\r\n");
}

int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int free_porta() {
  // Spread over 2000..6499 by process, so parallel suites rarely meet.
  static std::atomic<int> next{static_cast<int>(::getpid() % 4500)};
  for (int tries = 0; tries < 500; ++tries) {
    const int p = 2000 + next++ % 4500;
    const int a = listen_on(p), b = listen_on(10000 + p);
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
    if (a >= 0 && b >= 0) return p;
  }
  return -1;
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
