#pragma once
// Helpers of the desktop program's suites: a servidor.cfg written as the
// dialog writes it, free port pairs, and listeners that hold a port.
#include <string>

namespace quenmar::test {

// Writes servidor.cfg in `folder` ('/'-ended): thermal printing to `printer`
// (EPSON, no condensing, no cut), the four first lines scrambled.
void write_desktop_cfg(const std::string& folder, const std::string& porta,
                       const std::string& usuario, const std::string& senha,
                       const std::string& printer);

// A SYS_INFO.INI naming a database file, so reading the location succeeds.
void write_sys_info(const std::string& folder);

// A Porta whose HTTP port and TCP port ("1" + Porta) are both free now.
int free_porta();

// A listener on 0.0.0.0:port, or -1; close it with ::close.
int listen_on(int port);

// True when something accepts TCP connections on 127.0.0.1:port.
bool accepts(int port);

}  // namespace quenmar::test
