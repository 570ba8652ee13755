#pragma once
// The service program's host: how it runs under the system's service manager
// (systemd on Linux, the Service Control Manager on Windows) and how it
// installs and uninstalls itself there.
#include <string>
#include <vector>

namespace quenmar {

enum class ServiceCommand { run, install, uninstall, help };

struct ServiceOptions {
  ServiceCommand command = ServiceCommand::run;
  bool silent = false;
  std::string bad;  // an argument that is no switch of this program
};

// The switches "INSTALL", "UNINSTALL" and "SILENT", each introduced by "/" or
// "-", letters in any case; "--help", "/?" and the like ask for the usage.
// `args` excludes the program's name.
ServiceOptions parse_service_options(const std::vector<std::string>& args);

// The program's usage text.
const char* service_usage();

// Registers or removes the service, telling the outcome; returns the exit code.
int install_service(bool silent);
int uninstall_service(bool silent);

// Runs the print server as the service until the manager stops it; returns
// the exit code.
int run_service();

}  // namespace quenmar
