#pragma once
// The service object of the headless program: its start handler marks the
// process as the service, loads the settings, reads the database location and
// starts the server; its stop handler does nothing of its own.
#include <string>

#include "settings/settings_holder.hpp"
#include "server/server_container.hpp"

namespace quenmar {

// The service's name and display name.
inline constexpr const char* kServiceName = "QuenmarDSPrinterService";
// The folder of the start steps' error files: "c:\\windows\\temp\\" on Windows
// (fixed, whatever the system's folder is), "/var/tmp/" on Linux.
std::string default_error_dir();

class TQuenmarDSPrinterService {
 public:
  // `error_dir`: the folder of the error files (a missing trailing separator
  // is added). `log`: where an error file that cannot be written is reported.
  TQuenmarDSPrinterService(SettingsHolder& FormPrincipal, TServerContainer1& ServerContainer1,
                           std::string error_dir = default_error_dir(), Reporter* log = nullptr);

  // Four steps in order, each guarded on its own: a failing step writes its
  // error file and the next step runs. `Started` is left as it came. An error
  // file that cannot be written is reported to the log with the step's error
  // and never ends the start.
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
  Reporter* log_;
};

// Replaces the content of `path` by `message` in CP1252 followed by CR LF.
// Writes only to a regular file and never follows a symbolic link, so a fixed
// name in a shared folder cannot redirect the write. Throws std::system_error
// naming the path.
void write_error_file(const std::string& path, const std::string& message);

}  // namespace quenmar
