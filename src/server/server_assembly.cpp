/*
 * Makes the parts in member order, then closes the circle between two of them: the container needs
 * the holder's store, so the holder starts without a port target and gets the container
 * afterwards.
 */
#include "server/server_assembly.hpp"

#include <utility>

#include "server/credentials.hpp"

namespace quenmar {

ServerAssembly::ServerAssembly(std::string dir, Reporter* settings_reporter,
                               Reporter* database_reporter, const std::string& journal_path)
    : holder_(nullptr, settings_reporter, std::move(dir)),
      journal_(journal_path.empty() ? nullptr : open_job_journal(journal_path, holder_.Dir)),
      database_(deployment_database_setup(holder_.Dir, database_reporter)),
      container_(holder_.store(), engine_, deployment_tcp_transport(holder_.Dir), {}, 1,
                 database_) {
  holder_.set_port_target(&container_);
  container_.set_journal(journal_.get());
  // Keeps its own copy of the folder.
  container_.set_monitor_login_source(
      [dir = holder_.Dir] { return deployment_monitor_login(dir); });
}

}  // namespace quenmar
