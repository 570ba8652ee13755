#pragma once
// The objects a serving program is made of, wired in one place: the settings
// holder, the print engine, the database sessions' setup and the server
// container, each given what it needs from the others. The service hosts and
// the desktop programs make one and add only their own front.
#include <memory>
#include <string>

#include "database/server_module_database.hpp"
#include "journal/job_journal.hpp"
#include "printing/print_engine.hpp"
#include "server/server_container.hpp"
#include "settings/settings_holder.hpp"

namespace quenmar {

class ServerAssembly {
 public:
  // `dir`: the folder of servidor.cfg, SYS_INFO.INI and implantacao.ini,
  // with a trailing '/'; empty means the executable's folder. The settings
  // holder's notices go to `settings_reporter` (the holder can take another
  // later), the database sessions' to `database_reporter`, which must outlive
  // the assembly. `journal_path`: where the job journal is kept (its [journal]
  // values from implantacao.ini); empty, or a file that cannot be opened (the
  // reason is logged): no journal, printing the same. Reads implantacao.ini's
  // database values now (a file that cannot be read is reported); reads no
  // servidor.cfg and opens no port.
  ServerAssembly(std::string dir, Reporter* settings_reporter, Reporter* database_reporter,
                 const std::string& journal_path = {});
  ServerAssembly(const ServerAssembly&) = delete;
  ServerAssembly& operator=(const ServerAssembly&) = delete;

  SettingsHolder& holder() { return holder_; }
  PrintEngine& engine() { return engine_; }
  TServerContainer1& container() { return container_; }
  const TServerContainer1& container() const { return container_; }
  const std::shared_ptr<const DatabaseSetup>& database() const { return database_; }
  JobJournal* journal() const { return journal_.get(); }

 private:
  // Declared in the order they are made; the container goes first, waiting
  // for the engine's queued prints, whose last rows go to the journal.
  SettingsHolder holder_;
  std::unique_ptr<JobJournal> journal_;
  PrintEngine engine_;
  std::shared_ptr<const DatabaseSetup> database_;
  TServerContainer1 container_;
};

}  // namespace quenmar
