#pragma once
// The two remote print methods. One instance per client session; instances
// keep no state between calls and read the settings at every call.
#include <boost/asio/any_io_executor.hpp>
#include <boost/json/fwd.hpp>
#include <functional>
#include <string>

#include "database/server_module_database.hpp"
#include "journal/journaled_job.hpp"
#include "printing/print_engine.hpp"
#include "protocol/remote_methods.hpp"
#include "server/metrics.hpp"
#include "settings/settings.hpp"

namespace quenmar {

class TServerMethods1 final : public RemoteMethods {
 public:
  // `database`: what the session's database components are made from;
  // none: standalone_database_setup(). `journal`: where every print that
  // passes the credential check is journaled; none, nothing is. `metrics`:
  // where every such print is counted when it ends; none, nothing is.
  TServerMethods1(const SettingsStore& settings, PrintEngine& engine,
                  std::shared_ptr<const DatabaseSetup> database = nullptr,
                  JobJournal* journal = nullptr, ServerMetrics* metrics = nullptr)
      : settings_(settings),
        engine_(engine),
        journal_(journal),
        metrics_(metrics),
        database_(settings, database ? std::move(database) : standalone_database_setup()) {
    database_.DSServerModuleCreate();
  }

  // Blocking forms: return the status text.
  std::string print_texto(const std::string& Usuario, const std::string& senha,
                          const std::string& Value);
  std::string updateprint_json(const std::string& Usuario, const std::string& senha,
                               const boost::json::value& Value);

  // Asynchronous forms for the network services. Called on a network thread
  // with the connection's strand as `caller`, the prints that one round of
  // its io_context's handlers makes wake the print worker once. `origin`
  // names the transport and the client for the journal.
  void print_texto(const std::string& Usuario, const std::string& senha, const std::string& Value,
                   Done done, const Executor& caller = {},
                   const CallOrigin& origin = {}) override;
  void updateprint_json(const std::string& Usuario, const std::string& senha,
                        const boost::json::value& Value, Done done, const Executor& caller = {},
                        const CallOrigin& origin = {}) override;

  // The session's database connections: prepared here, opened by nothing.
  ServerModuleDatabase& database() { return database_; }

 private:
  // Hands a print to the engine, after the caller's round of handlers when
  // `caller` runs on an io_context and this is one of its threads.
  void submit(std::shared_ptr<const Settings> settings, PrintEngine::Decoder decode,
              PrintQueue::Done printed, const Executor& caller, const PrintEngine::Tap& tap,
              bool caller_waits);
  // The asynchronous forms, told whether their caller blocks until `done`
  // (the blocking forms): its print may then run on its own thread.
  void print_texto(const std::string& Usuario, const std::string& senha, const std::string& Value,
                   Done done, const Executor& caller, const CallOrigin& origin,
                   bool caller_waits);
  void updateprint_json(const std::string& Usuario, const std::string& senha,
                        const boost::json::value& Value, Done done, const Executor& caller,
                        const CallOrigin& origin, bool caller_waits);
  // Wraps `printed` and gives the tap that journal the print, when journaling.
  PrintEngine::Tap journal(const Settings& s, const CallOrigin& origin, const char* method,
                           const std::string& user, PrintQueue::Done& printed);

  const SettingsStore& settings_;
  PrintEngine& engine_;
  JobJournal* journal_;
  ServerMetrics* metrics_;
  ServerModuleDatabase database_;
};

}  // namespace quenmar
