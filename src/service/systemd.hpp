#pragma once
// What the service program tells and asks of systemd: the readiness
// notification and the unit that installs it as a service.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenmar {

// Sends `state` (e.g. "READY=1") to the datagram socket named by
// $NOTIFY_SOCKET, a path or an abstract name written with a leading '@'.
// Returns false when no manager asked for it or the send failed.
bool notify_service_manager(const std::string& state);

// The interval of systemd's watchdog ($WATCHDOG_USEC), or nothing when none
// was asked for this process ($WATCHDOG_PID naming another one, or unset).
std::optional<std::chrono::microseconds> watchdog_interval();

// Tells the service manager, while the service runs, how the server stands:
// WATCHDOG=1 every half `watchdog` interval, only while `healthy` says so
// (so that systemd restarts a server that stopped serving), and STATUS=
// with `status`'s text each time it differs from the last one sent, looked
// at every `look_every` (so a flood of jobs sends one STATUS a look, not
// one a job). Both run on a thread of its own until the notifier goes.
class ServiceNotifier {
 public:
  ServiceNotifier(std::function<bool()> healthy, std::function<std::string()> status,
                  std::optional<std::chrono::microseconds> watchdog,
                  std::chrono::milliseconds look_every = std::chrono::seconds(1));
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

 private:
  void run();

  std::function<bool()> healthy_;
  std::function<std::string()> status_;
  std::optional<std::chrono::microseconds> watchdog_;
  std::chrono::milliseconds look_every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The folder systemd reads administrator units from.
inline constexpr const char* kDefaultUnitDir = "/etc/systemd/system/";

// The unit file's name: "<service name>.service".
std::string unit_file_name();

// `exe` as the command of ExecStart: systemd's specifiers and variables
// escaped, in double quotes when it holds a blank. Throws std::invalid_argument
// for a path with a line break.
std::string exec_start_command(const std::string& exe);

// The unit's WatchdogSec: the service sends a heartbeat every 15 s while
// healthy; after 30 s without one systemd ends and restarts it.
inline constexpr const char* kWatchdogSec = "30s";

// The system user the service runs as (in the group lp of the printers).
inline constexpr const char* kServiceUser = "quenmar";

// The unit that runs `exe` as the service, started at boot, as kServiceUser
// with no privilege but binding ports below 1024, the system read-only but
// for printer paths (see unit_text's comments), watched by systemd's
// watchdog (kWatchdogSec) and restarted when it fails.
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
