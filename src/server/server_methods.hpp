#pragma once
// The two remote print methods. One instance per client session; instances
// keep no state between calls and read the settings at every call.
#include <boost/asio/any_io_executor.hpp>
#include <boost/json/fwd.hpp>
#include <functional>
#include <string>

#include "database/server_module_database.hpp"
#include "printing/print_engine.hpp"
#include "protocol/remote_methods.hpp"
#include "settings/settings.hpp"

namespace quenmar {

class TServerMethods1 final : public RemoteMethods {
 public:
  // `database`: what the session's database components are made from;
  // none: standalone_database_setup().
  TServerMethods1(const SettingsStore& settings, PrintEngine& engine,
                  std::shared_ptr<const DatabaseSetup> database = nullptr)
      : settings_(settings),
        engine_(engine),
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
  // its io_context's handlers makes wake the print worker once.
  void print_texto(const std::string& Usuario, const std::string& senha, const std::string& Value,
                   Done done, const Executor& caller = {}) override;
  void updateprint_json(const std::string& Usuario, const std::string& senha,
                        const boost::json::value& Value, Done done,
                        const Executor& caller = {}) override;

  // The session's database connections: prepared here, opened by nothing.
  ServerModuleDatabase& database() { return database_; }

 private:
  // Hands a print to the engine, after the caller's round of handlers when
  // `caller` runs on an io_context and this is one of its threads.
  void submit(std::shared_ptr<const Settings> settings, PrintEngine::Decoder decode, Done done,
              const Executor& caller);

  const SettingsStore& settings_;
  PrintEngine& engine_;
  ServerModuleDatabase database_;
};

}  // namespace quenmar
