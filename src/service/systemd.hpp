#pragma once
// What the service program tells and asks of systemd: the readiness
// notification and the unit that installs it as a service.
#include <string>
#include <vector>

namespace quenmar {

// Sends `state` (e.g. "READY=1") to the datagram socket named by
// $NOTIFY_SOCKET, a path or an abstract name written with a leading '@'.
// Returns false when no manager asked for it or the send failed.
bool notify_service_manager(const std::string& state);

// The folder systemd reads administrator units from.
inline constexpr const char* kDefaultUnitDir = "/etc/systemd/system/";

// The unit file's name: "<service name>.service".
std::string unit_file_name();

// `exe` as the command of ExecStart: systemd's specifiers and variables
// escaped, in double quotes when it holds a blank. Throws std::invalid_argument
// for a path with a line break.
std::string exec_start_command(const std::string& exe);

// The system user the service runs as (in the group lp of the printers).
inline constexpr const char* kServiceUser = "quenmar";

// The unit that runs `exe` as the service, started at boot, as kServiceUser
// with no privilege but binding ports below 1024, the system read-only but
// for printer paths (see unit_text's comments).
std::string unit_text(const std::string& exe);

// The systemd-sysusers lines that make kServiceUser (the package's
// sysusers.d file holds the same).
std::vector<std::string> service_user_lines();

struct UnitInstallOptions {
  std::string unit_dir = kDefaultUnitDir;
  // Run systemctl daemon-reload and enable / disable after writing or removing.
  bool run_systemctl = true;
};

// Writes the unit for `exe` (replacing one already there), makes its user
// (systemd-sysusers) and enables it.
// Throws std::system_error for a file that cannot be written, and
// std::runtime_error with systemctl's own words when systemctl fails.
void install_unit(const std::string& exe, const UnitInstallOptions& options);
// Disables the unit and removes its file. Throws as install_unit (ENOENT
// when no unit is installed).
void uninstall_unit(const UnitInstallOptions& options);

// True when the system was booted with systemd and it runs.
bool systemd_running();

}  // namespace quenmar
