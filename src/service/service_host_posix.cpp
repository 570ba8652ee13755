// The service host on Linux: systemd runs the program in the foreground
// (unit Type=notify); /INSTALL and /UNINSTALL write and remove the unit.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/errors.hpp"
#include "platform/paths.hpp"
#include "platform/process_limits.hpp"
#include "server/server_assembly.hpp"
#include "server/server_health.hpp"
#include "service/quenmar_service.hpp"
#include "service/service_host.hpp"
#include "service/system_log.hpp"
#include "service/systemd.hpp"
#include "help/service.hpp"
#include "settings/settings_holder.hpp"

namespace quenmar {
namespace {

constexpr const char* kUsage = help::service;

int install_or_uninstall(bool install, bool silent) {
  UnitInstallOptions unit;
  const char* moved = std::getenv("QUENMAR_UNIT_DIR");
  if (moved && *moved) unit.unit_dir = moved;
  // systemctl knows only its own unit folders: a unit written elsewhere (a
  // test's folder) is left to whoever moved it.
  unit.run_systemctl = systemd_running() && !(moved && *moved);
  try {
    if (install)
      install_unit(executable_path(), unit);
    else
      uninstall_unit(unit);
  } catch (const std::exception& e) {
    std::cerr << "Service \"" << kServiceName << "\" failed to "
              << (install ? "install" : "uninstall") << ": " << failure_text(e) << "\n";
    return 1;
  }
  if (!silent) {
    std::cout << (install ? "Service installed successfully" : "Service uninstalled successfully")
              << "\n";
    if (!unit.run_systemctl)
      std::cout << "(systemd is not running here"
                << (moved && *moved ? " or the unit folder was moved" : "") << ": the unit file "
                << (install ? "was written to " : "was removed from ") << unit.unit_dir
                << " and systemctl was not run)\n";
  }
  return 0;
}

// The error files' folder: QUENMAR_ERROR_DIR, else the logs folder systemd
// made for the unit, else the default one (made here when missing).
std::string error_folder() {
  std::string dir;
  if (const char* moved = std::getenv("QUENMAR_ERROR_DIR"); moved && *moved) {
    dir = moved;
  } else if (const char* logs = std::getenv("LOGS_DIRECTORY"); logs && *logs) {
    // Several folders come separated by ':'; ours is the only one.
    dir = std::string(logs).substr(0, std::string(logs).find(':'));
  } else {
    dir = default_error_dir();
    ::mkdir(dir.c_str(), 0755);
  }
  return with_trailing_separator(dir);
}

std::string status_text(TServerContainer1& container, const std::string& error_dir) {
  if (container.DSServer1.Started())
    return "Servidor iniciado: HTTP na porta " + std::to_string(container.http_port()) +
           ", TCP na porta " + std::to_string(container.tcp_port());
  return "Servidor parado (veja " + error_dir + "teste*_err.txt)";
}

// The STATUS systemctl shows while the service runs: the ports, the print
// queue and, when the server is not healthy, why.
std::string running_status(TServerContainer1& container, const PrintEngine& engine,
                           const std::string& error_dir) {
  const Health health = server_health(engine, &container.listener());
  std::string text = status_text(container, error_dir);
  if (!container.DSServer1.Started()) return text;
  const std::size_t queued = engine.activity().pending;
  text += "; " + std::to_string(queued) + (queued == 1 ? " trabalho" : " trabalhos") + " na fila";
  if (!health.healthy) text += "; " + health.reason;
  return text;
}

}  // namespace

int run_service() {
  // Blocked before any thread exists, so every thread inherits the mask and
  // only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // A printer path on a size-limited file system fails its print with a
  // message instead of ending the service.
  ignore_file_size_signal();
  open_system_log();

  const std::string error_dir = error_folder();

  try {
    // The settings' and the database sessions' notices.
    SyslogReporter reporter;
    // The job journal in the service's state folder (without one the service
    // prints all the same).
    ServerAssembly parts({}, &reporter, &reporter, service_journal_path());
    SettingsHolder& FormPrincipal = parts.holder();
    TServerContainer1& ServerContainer1 = parts.container();
    TQuenmarDSPrinterService QuenmarDSPrinterService(FormPrincipal, ServerContainer1, error_dir);
    prepare_service_start(FormPrincipal, ServerContainer1);

    // What creating the hidden main window does: the database location.
    try {
      FormPrincipal.peganome();
    } catch (const std::exception& e) {
      log_error(failure_text(e));
    }

    bool Started = true;
    try {
      QuenmarDSPrinterService.ServiceStart(&QuenmarDSPrinterService, Started);
    } catch (const std::exception& e) {
      log_error("Service failed on start: " + failure_text(e));
      return 1;
    }
    const std::string status = status_text(ServerContainer1, error_dir);
    log_notice(status);
    notify_service_manager("READY=1\nSTATUS=" + status);

    int signal_number = 0;
    {
      // Heartbeats for systemd's watchdog while the server is healthy, and
      // the queue's length in STATUS; both end before STOPPING is sent.
      PrintEngine& engine = parts.engine();
      ServiceNotifier notifier(
          [&] { return server_health(engine, &ServerContainer1.listener()).healthy; },
          [&] { return running_status(ServerContainer1, engine, error_dir); },
          watchdog_interval());
      while (sigwait(&stop_signals, &signal_number) != 0) {
      }
    }
    notify_service_manager("STOPPING=1");
    bool Stopped = true;
    QuenmarDSPrinterService.ServiceStop(&QuenmarDSPrinterService, Stopped);
    return 0;
  } catch (const std::exception& e) {
    log_error("Service failed: " + failure_text(e));
    return 1;
  }
}

const char* service_usage() {
  return kUsage;
}

std::string default_error_dir() {
  return "/var/log/quenmar-print-server/";
}

int install_service(bool silent) {
  return install_or_uninstall(true, silent);
}

int uninstall_service(bool silent) {
  return install_or_uninstall(false, silent);
}

}  // namespace quenmar
