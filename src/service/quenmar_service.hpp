#pragma once
// The service object of the headless program: its start handler marks the
// process as the service, loads the settings, reads the database location and
// starts the server; its stop handler does nothing of its own.
#include <string>

#include "server/server_container.hpp"
#include "settings/settings_holder.hpp"

namespace quenmar {

// The service's name and display name.
inline constexpr const char* kServiceName = "QuenmarDSPrinterService";
// The folder of the start steps' error files: "c:\\windows\\temp\\" on Windows
// (fixed, whatever the system's folder is); on Linux the service's own logs
// folder, "/var/log/quenmar-print-server/", when systemd names none
// ($LOGS_DIRECTORY): one only the service writes to, never a shared
// temporary folder, where anyone could plant an entry under their names.
std::string default_error_dir();

class TQuenmarDSPrinterService {
 public:
  // `error_dir`: the folder of the error files (a missing trailing separator
  // is added).
  TQuenmarDSPrinterService(SettingsHolder& FormPrincipal, TServerContainer1& ServerContainer1,
                           std::string error_dir = default_error_dir());

  // Four steps in order, each guarded on its own: a failing step writes its
  // error file and the next step runs. `Started` is left as it came. An
  // error file that cannot be written never ends the start: the step's error
  // goes to the process's log (platform/log) with the reason, and the next
  // step runs.
  void ServiceStart(TQuenmarDSPrinterService* Sender, bool& Started);
  // Nothing of the program's own: the transports close when the process ends.
  void ServiceStop(TQuenmarDSPrinterService* Sender, bool& Stopped);

  // The error file of start step 1 to 4: "<folder>teste<step>_err.txt".
  std::string error_file(int step) const;

 private:
  template <class Step>
  void guarded(int step, Step&& run);

  SettingsHolder& form_;
  TServerContainer1& container_;
  std::string error_dir_;
};

// What both service hosts do before the start steps: removes the temporaries
// that a process killed while writing servidor.cfg or implantacao.ini left,
// and bounds the bytes the connections hold by implantacao.ini's
// memoria_pedidos_mib. A failure is logged (platform/log); the start goes on.
void prepare_service_start(SettingsHolder& FormPrincipal, TServerContainer1& ServerContainer1);

// Replaces the content of `path` by `message` in CP1252 followed by CR LF.
// Writes only to a regular file and never follows a symbolic link, so a fixed
// name in a shared folder cannot redirect the write. Throws std::system_error
// naming the path.
void write_error_file(const std::string& path, const std::string& message);

}  // namespace quenmar
