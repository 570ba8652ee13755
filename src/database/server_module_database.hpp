#pragma once
// The database components of the server module TServerMethods1: the Firebird
// connection to the host system's database (at Base) and the MySQL
// connection, with their driver links, queries and events. Every session's
// module prepares the MySQL connection when it is created; nothing in the
// server opens either connection.
#include <chrono>
#include <memory>
#include <string>

#include "database/client_library.hpp"
#include "database/connection.hpp"
#include "settings/settings.hpp"

namespace quenmar {

class Deployment;
class Reporter;

// The connections' defined values, as the deployment file gives them.
struct DatabaseDefinitions {
  std::string firebird_database;  // in force while Base is empty
  std::string firebird_user;
  std::string firebird_password;
  std::string mysql_server;  // HOST or HOST:PORT
  std::string mysql_database;
  std::string usuario_mysql;  // the MySQL login, scrambled as stored
  std::string senha_mysql;

  static DatabaseDefinitions from(const Deployment& deployment);
};

// What every session's database components are made from: read once, not
// per session.
struct DatabaseSetup {
  DatabaseDefinitions definitions;
  Reporter* reporter = nullptr;  // the notice of a missing Firebird library
  SqlDriver* driver = nullptr;   // null: the edition's (default_sql_driver)
  SearchPlaces places;           // where the client libraries are looked for
  // The MySQL client in `places`, as the sessions made this second found it.
  mutable RecentSearch mysql_client{find_mysql_client};
  std::chrono::milliseconds recovery_limit = kRecoveryLimit;
};

// The setup from the implantacao.ini in `dir` (empty: beside the executable),
// read now; notices go to `reporter` (none: nowhere), which must outlive the
// sessions. A file
// that cannot be read is reported and leaves no defined values.
std::shared_ptr<const DatabaseSetup> deployment_database_setup(const std::string& dir,
                                                               Reporter* reporter);
// The setup of sessions made without one (tools, tests): the deployment file
// beside the executable, read once, with notices on standard error.
std::shared_ptr<const DatabaseSetup> standalone_database_setup();

class ServerModuleDatabase {
 public:
  // `settings`: Base, Usuario and Senha, read when the Firebird connection opens.
  ServerModuleDatabase(const SettingsStore& settings, std::shared_ptr<const DatabaseSetup> setup);
  ServerModuleDatabase(const ServerModuleDatabase&) = delete;
  ServerModuleDatabase& operator=(const ServerModuleDatabase&) = delete;

  // The module's creation: the MySQL client library and login. Reads no
  // file and loads nothing.
  void DSServerModuleCreate();

  DriverLink FDPhysFBDriverLink1;
  DriverLink FDPhysMySQLDriverLink1;
  DbConnection FDConnection1;
  DbConnection MyDatabase1;
  DbQuery FDQuery1{"FDQuery1", &FDConnection1};
  DbQuery FDQuery2{"FDQuery2", &FDConnection1};
  DbQuery FDQuery3{"FDQuery3", &FDConnection1};
  DbQuery FDQuery4{"FDQuery4", &FDConnection1};
  DbQuery MyQuery1{"MyQuery1", &MyDatabase1};

  // Whether the host database has the fiscal column; set when the Firebird
  // connection opens.
  bool Fiscal = false;

  // The stored MySQL login, scrambled.
  const std::string& usuarioMySQL() const { return setup_->definitions.usuario_mysql; }
  const std::string& senhaMySQL() const { return setup_->definitions.senha_mysql; }

  // True when table `tabela` has column `campo` (names a-z upper-cased).
  // Throws DatabaseError; std::invalid_argument for a name with a NUL.
  bool existeCampo(const std::string& campo, const std::string& tabela);
  // Sets FDPhysFBDriverLink1.VendorLib to the first Firebird client found,
  // or reports that none exists.
  void localizaFbClient();
  // Sets the link's VendorLib to the first MySQL client found (or "").
  void localizaLibMySQL(DriverLink& link);

  void FDConnection1BeforeConnect(DbConnection& Sender);
  void FDConnection1AfterConnect(DbConnection& Sender);
  void FDConnection1Recover(DbConnection& ASender, const std::string& AInitiator,
                            const DatabaseError& AException, RecoveryAction& AAction);
  void MyDatabase1Recover(DbConnection& ASender, const std::string& AInitiator,
                          const DatabaseError& AException, RecoveryAction& AAction);
  void MyDatabase1AfterCommit(DbConnection& Sender);

 private:
  const SettingsStore& settings_;
  std::shared_ptr<const DatabaseSetup> setup_;
};

// The column test's statement: exactly this text, the names with a to z
// upper-cased and any quote doubled (a name cannot end the literal).
std::string column_test_sql(const std::string& campo, const std::string& tabela);

}  // namespace quenmar
