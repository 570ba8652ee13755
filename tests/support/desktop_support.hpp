#pragma once
// Helpers of the desktop program's suites: a servidor.cfg written as the
// dialog writes it, free port pairs, and listeners that hold a port.
#include <string>

#include "support/ports.hpp"

namespace quenmar::test {

// Writes servidor.cfg in `folder` ('/'-ended): thermal printing to `printer`
// (EPSON, no condensing, no cut), the four first lines scrambled.
void write_desktop_cfg(const std::string& folder, const std::string& porta,
                       const std::string& usuario, const std::string& senha,
                       const std::string& printer);

// A SYS_INFO.INI naming a database file, so reading the location succeeds.
void write_sys_info(const std::string& folder);

}  // namespace quenmar::test
