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
#include "settings/settings.hpp"

namespace quenmar {

class TServerMethods1 {
 public:
  // Receives the status text (on the print worker, or on the caller's thread
  // when the call is refused before printing).
  using Done = std::function<void(std::string)>;
  // The calling connection's strand.
  using Executor = boost::asio::any_io_executor;

  // `journal`: where every print that passes the credential check is
  // journaled; none, nothing is.
  TServerMethods1(const SettingsStore& settings, PrintEngine& engine, JobJournal* journal = nullptr)
      : settings_(settings), engine_(engine), journal_(journal),
        database_(settings, database_setup()) {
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
                   Done done, const Executor& caller = {}, const JobOrigin& origin = {});
  void updateprint_json(const std::string& Usuario, const std::string& senha,
                        const boost::json::value& Value, Done done, const Executor& caller = {},
                        const JobOrigin& origin = {});

  // The session's database connections: prepared here, opened by nothing.
  ServerModuleDatabase& database() { return database_; }

 private:
  // Hands a print to the engine, after the caller's round of handlers when
  // `caller` runs on an io_context and this is one of its threads.
  void submit(std::shared_ptr<const Settings> settings, PrintEngine::Decoder decode, Done done,
              const Executor& caller, const PrintEngine::Tap& tap = {});
  // Wraps `done` and gives the tap that journal the print, when journaling.
  PrintEngine::Tap journal(const Settings& s, const JobOrigin& origin, const char* method,
                           const std::string& user, Done& done);

  const SettingsStore& settings_;
  PrintEngine& engine_;
  JobJournal* journal_;
  ServerModuleDatabase database_;
};

// True for the status text of a refused user name or password.
bool refused_credentials(std::string_view status);

// Compares two secrets in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quenmar
