// QuenmarDatasnapPrinterService: the print server without a user interface,
// run by systemd in the foreground (unit Type=notify).
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/errors.hpp"
#include "platform/paths.hpp"
#include "platform/process_limits.hpp"
#include "platform/text.hpp"
#include "printing/print_engine.hpp"
#include "server/server_container.hpp"
#include "service/quenmar_service.hpp"
#include "service/system_log.hpp"
#include "service/systemd.hpp"
#include "settings/deployment.hpp"
#include "settings/settings_holder.hpp"

using namespace quenmar;

namespace {

// Runs the print server in the foreground for systemd, or writes or removes its unit. main turns
// the arguments into an Options value, refuses unknown ones and goes either to
// install_or_uninstall or to serve. serve blocks the stop signals first, builds the settings
// holder, the server container and the service object, starts the service, reports readiness, then
// sleeps until a signal asks it to stop. Faults in the preparing steps are logged and the start
// continues. The exit code is 0 for success, 1 for failure and 2 for an unknown argument.
constexpr const char* kUsage =
    "Usage: QuenmarDatasnapPrinterService [/INSTALL | /UNINSTALL] [/SILENT]\n"
    "\n"
    "Without a switch the program runs the print server in the foreground, as systemd\n"
    "starts it: it loads servidor.cfg from its own folder, starts the server and tells\n"
    "systemd it is ready (NOTIFY_SOCKET); SIGTERM or SIGINT (Ctrl-C) ends it.\n"
    "\n"
    "Switches (introduced by \"/\" or \"-\", letters in any case):\n"
    "  INSTALL    writes the systemd unit QuenmarDSPrinterService.service (started at\n"
    "             boot, as root, running this program), reloads systemd and enables it\n"
    "  UNINSTALL  disables the unit and removes it\n"
    "  SILENT     with INSTALL or UNINSTALL: no message on success\n"
    "  --help     shows this text\n"
    "\n"
    "When systemd is not running, INSTALL and UNINSTALL only write or remove the file.\n"
    "\n"
    "Files: each failing start step writes its error to teste1_err.txt ... teste4_err.txt\n"
    "(1 service mark, 2 servidor.cfg, 3 SYS_INFO.INI, 4 server start) in the folder\n"
    "systemd names in $LOGS_DIRECTORY, else /var/log/quenmar-print-server/; a file that\n"
    "cannot be written goes to the system log instead, and the start goes on. Everything\n"
    "else goes to the system log under QuenmarDSPrinterService.\n"
    "\n"
    "Environment: QUENMAR_ERROR_DIR moves the error files' folder, QUENMAR_UNIT_DIR\n"
    "the unit's folder (default /etc/systemd/system; elsewhere systemctl is not run).\n";

enum class Command { run, install, uninstall, help };

// The defaults describe a call without arguments, which runs the server; SILENT alone does not
// change that.
struct Options {
  Command command = Command::run;
  bool silent = false;
  std::string bad;  // an argument that is no switch of this program
};

Options parse(int argc, char** argv) {
  Options o;
  // The switches are gathered first and ranked after the loop, so their order on the command line
  // does not matter.
  bool install = false, uninstall = false, help = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string name;
    // Two dashes are tried first; otherwise "--help" would leave the name "-help". A word without
    // an introducer, such as "INSTALL", leaves the name empty and ends up in bad.
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0)
      name = arg.substr(2);
    else if (arg.size() > 1 && (arg[0] == '/' || arg[0] == '-'))
      name = arg.substr(1);
    if (iequals(name, "INSTALL"))
      install = true;
    else if (iequals(name, "UNINSTALL"))
      uninstall = true;
    else if (iequals(name, "SILENT"))
      o.silent = true;
    else if (iequals(name, "HELP") || iequals(name, "H") || name == "?")
      help = true;
    else if (o.bad.empty())
      o.bad = arg;
  }
  // Help wins over the others, and install over uninstall: "/UNINSTALL /INSTALL" installs.
  o.command = help        ? Command::help
              : install   ? Command::install
              : uninstall ? Command::uninstall
                          : Command::run;
  return o;
}

int install_or_uninstall(const Options& o) {
  const bool install = o.command == Command::install;
  UnitInstallOptions unit;
  const char* moved = std::getenv("QUENMAR_UNIT_DIR");
  // A variable that is set but empty counts as not set, here and in the condition for systemctl
  // below.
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
  if (!o.silent) {
    std::cout << (install ? "Service installed successfully" : "Service uninstalled successfully")
              << "\n";
    // Tells the user that only the file was handled, since the success message alone would suggest
    // that systemd knows about the change.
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
  // The first variable with a non-empty value wins. For the logs folder, "/a:/b" gives "/a";
  // without a colon, find returns npos and substr keeps the whole text.
  if (const char* moved = std::getenv("QUENMAR_ERROR_DIR"); moved && *moved) {
    dir = moved;
  } else if (const char* logs = std::getenv("LOGS_DIRECTORY"); logs && *logs) {
    // Several folders come separated by ':'; ours is the only one.
    dir = std::string(logs).substr(0, std::string(logs).find(':'));
  } else {
    // The folder is usually there already, and mkdir then fails with EEXIST, so its result does
    // not decide anything. Only the last folder of the path is created.
    dir = kDefaultErrorDir;
    ::mkdir(dir.c_str(), 0755);
  }
  // File names are appended directly to this text, as status_text does, so the separator must be
  // there exactly once.
  if (dir.back() != '/') dir += '/';
  return dir;
}

// Asks the server itself whether it runs, because the start can go on after a failed step. The
// text must stay on one line: it goes into the message to systemd, where a line break begins a new
// assignment.
std::string status_text(TServerContainer1& container, const std::string& error_dir) {
  if (container.DSServer1.Started())
    return "Servidor iniciado: HTTP na porta " + std::to_string(container.http_port()) +
           ", TCP na porta " + std::to_string(container.tcp_port());
  return "Servidor parado (veja " + error_dir + "teste*_err.txt)";
}

int serve() {
  // Blocked before any thread exists, so every thread inherits the mask and
  // only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // A blocked signal stays pending instead of ending the process. One that arrives during the
  // start is therefore kept until sigwait, and the start finishes before the stop begins.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // A printer path on a size-limited file system fails its print with a
  // message instead of ending the service.
  ignore_file_size_signal();
  open_system_log();

  const std::string error_dir = error_folder();

  try {
    // The order of these declarations matters: later objects are built from earlier ones, and they
    // are destroyed in reverse, so the engine and the settings outlive the container and the
    // service.
    SyslogReporter reporter;
    PrintEngine engine;
    SettingsHolder FormPrincipal(nullptr, &reporter);
    TServerContainer1 ServerContainer1(FormPrincipal.store(), engine,
                                      deployment_tcp_transport(FormPrincipal.Dir));
    // Can be done only now, since the container itself is built from the holder's store.
    FormPrincipal.set_port_target(&ServerContainer1);
    TQuenmarDSPrinterService QuenmarDSPrinterService(FormPrincipal, ServerContainer1, error_dir);

    // What an earlier run left when it was killed in the middle of writing
    // servidor.cfg or implantacao.ini.
    try {
      // This step and the next two each have their own try block, so a failure in one is logged
      // and does not keep the others or the start from running.
      for (const auto& path : remove_stale_settings_temporaries(FormPrincipal.Dir))
        log_notice("Removido o temporário de uma gravação interrompida: " + path);
    } catch (const std::exception& e) {
      log_error(failure_text(e));
    }
    try {
      ServerContainer1.set_max_held_bytes(Deployment(FormPrincipal.Dir).request_memory_bytes());
    } catch (const std::exception& e) {
      log_error(failure_text(e) + "; usado o padrão de 256 MiB");
    }

    // What creating the hidden main window does: the database location.
    try {
      FormPrincipal.peganome();
    } catch (const std::exception& e) {
      log_error(failure_text(e));
    }

    bool Started = true;
    try {
      // Only an exception ends the program here, with exit 1; whether the server is really up is
      // asked of the container just below.
      QuenmarDSPrinterService.ServiceStart(&QuenmarDSPrinterService, Started);
    } catch (const std::exception& e) {
      log_error("Service failed on start: " + failure_text(e));
      return 1;
    }
    const std::string status = status_text(ServerContainer1, error_dir);
    log_notice(status);
    // Sent once ServiceStart has returned, even if the server is stopped; systemd then counts the
    // unit as started, and the STATUS text shows what happened.
    notify_service_manager("READY=1\nSTATUS=" + status);

    int signal_number = 0;
    // sigwait returns an error number instead of setting errno, and 0 means that a signal was
    // taken. SIGTERM and SIGINT lead to the same stop, so signal_number is not looked at.
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    // Sent before the stop work begins, so systemd shows the unit as stopping while ServiceStop
    // runs.
    notify_service_manager("STOPPING=1");
    bool Stopped = true;
    QuenmarDSPrinterService.ServiceStop(&QuenmarDSPrinterService, Stopped);
    return 0;
  } catch (const std::exception& e) {
    // Reached by failures while the objects are built or the service is stopped; those of
    // ServiceStart are caught above.
    log_error("Service failed: " + failure_text(e));
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // Checked before the command, so an unknown argument gives exit 2 even next to --help or
  // /INSTALL.
  if (!options.bad.empty()) {
    std::cerr << "QuenmarDatasnapPrinterService: unknown argument: " << options.bad << "\n\n"
              << kUsage;
    return 2;
  }
  switch (options.command) {
    case Command::help:
      std::cout << kUsage;
      return 0;
    case Command::install:
    case Command::uninstall:
      return install_or_uninstall(options);
    case Command::run:
      break;
  }
  return serve();
}
