#pragma once
// What the connections of every transport share, and the transport interface
// the listener serves.
#include <chrono>
#include <memory>

#include "database/server_module_database.hpp"
#include "journal/job_journal.hpp"
#include "printing/print_engine.hpp"
#include "server/credentials.hpp"
#include "server/guess_throttle.hpp"
#include "server/listener.hpp"
#include "server/metrics.hpp"
#include "settings/settings.hpp"

namespace quenmar {

// The running server as its status page tells it: the ports it serves (0:
// not served) and when it started.
struct ServerFacts {
  int http_port = 0, tcp_port = 0;
  std::chrono::system_clock::time_point started{};
};

// What every connection of every transport needs for its method calls.
struct ServerContext {
  const SettingsStore& settings;
  PrintEngine& engine;
  // Slows password guessing from one address; none: every failure at once.
  GuessThrottle* guesses = nullptr;
  // What the sessions' database components are made from; none: the
  // standalone setup (standalone_database_setup).
  std::shared_ptr<const DatabaseSetup> database = nullptr;
  // Journals every print; none: nothing is journaled.
  JobJournal* journal = nullptr;
  // The listener serving the transports, for the server's health (its ports
  // are not looked at without one).
  const Listener* listener = nullptr;
  // Set by each Start.
  ServerFacts facts{};
  // Counts the jobs and answers GET /quenmar/metricas; none: nothing counted.
  ServerMetrics* metrics = nullptr;
  // The read-only monitoring login; none: only the server's login reads
  // the journal and the metrics.
  std::shared_ptr<const MonitorLogin> monitor = nullptr;
};

}  // namespace quenmar
