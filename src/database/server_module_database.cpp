/*
 * Sets up a session's Firebird and MySQL connections and answers their events. The constructor
 * fills the parameter lines from the deployment's values, and DSServerModuleCreate then has to run
 * before MySQL is opened, because it puts in the unscrambled login. Firebird's client library and
 * login are settled at each connect instead, so changed settings take effect on the next open.
 * Once Firebird is connected, a look at its system tables decides Fiscal.
 */
#include "database/server_module_database.hpp"

#include <iostream>
#include <stdexcept>

#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "settings/deployment.hpp"
#include "settings/scrambler.hpp"
#include "settings/settings_holder.hpp"
#include "settings/settings_text.hpp"

namespace quenmar {
namespace {

class StandardErrorReporter final : public Reporter {
 public:
  void report(const std::string& message) override { std::cerr << message << std::endl; }
};

// A name inside an SQL text literal: a-z upper-cased, quotes doubled.
std::string literal_name(const std::string& name) {
  // A null character would end the statement early where a driver passes it on as a C string.
  if (name.find('\0') != std::string::npos)
    throw std::invalid_argument("Nome com caractere nulo no teste de coluna");
  std::string out;
  // Firebird stores unquoted names in upper case, so the literal has to match that: a'b becomes
  // A''B.
  for (const char c : ascii_upper(name)) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace

DatabaseDefinitions DatabaseDefinitions::from(const Deployment& d) {
  return {d.firebird_database(), d.firebird_user(), d.firebird_password(), d.mysql_server(),
          d.mysql_database(),    d.usuarioMySQL(),  d.senhaMySQL()};
}

// Never returns null: when the deployment cannot be read, the failure is reported and the
// definitions stay as DatabaseSetup creates them.
std::shared_ptr<const DatabaseSetup> deployment_database_setup(const std::string& dir,
                                                               Reporter* reporter) {
  auto setup = std::make_shared<DatabaseSetup>();
  setup->reporter = reporter;
  try {
    setup->definitions = DatabaseDefinitions::from(Deployment(dir));
  } catch (const std::exception& e) {
    if (reporter)
      reporter->report("Valores das conexões de banco de dados não lidos: " + failure_text(e));
  }
  return setup;
}

// Made on the first call and shared by later ones. The reporter is declared before the setup
// because the setup keeps a pointer to it.
std::shared_ptr<const DatabaseSetup> standalone_database_setup() {
  static StandardErrorReporter reporter;
  static const std::shared_ptr<const DatabaseSetup> setup =
      deployment_database_setup({}, &reporter);
  return setup;
}

// For "Numero" and "mdfe" the conditions become RDB$FIELD_NAME='NUMERO' and
// RDB$RELATION_NAME='MDFE'. The count comes back as column CT, the name existeCampo reads.
std::string column_test_sql(const std::string& campo, const std::string& tabela) {
  return "SELECT COUNT(*) CT FROM RDB$RELATION_FIELDS where RDB$FIELD_NAME='" +
         literal_name(campo) + "'" + " AND RDB$RELATION_NAME=" + "'" + literal_name(tabela) + "'";
}

// The order of the parameter lines matters: 0 to 2 are later replaced by index, and the blank
// MySQL login only holds places 1 and 2. Members initialise in declaration order, so setup_ must
// be declared after both connections, which read `setup` before it is moved from.
ServerModuleDatabase::ServerModuleDatabase(const SettingsStore& settings,
                                           std::shared_ptr<const DatabaseSetup> setup)
    : FDConnection1("FDConnection1", FDPhysFBDriverLink1,
                    {"Database=" + setup->definitions.firebird_database,
                     "User_Name=" + setup->definitions.firebird_user,
                     "Password=" + setup->definitions.firebird_password, "DriverID=FB"}),
      MyDatabase1("MyDatabase1", FDPhysMySQLDriverLink1,
                  {"Database=" + setup->definitions.mysql_database, "User_Name= ", "Password= ",
                   "Server=" + setup->definitions.mysql_server, "DriverID=MySQL"}),
      settings_(settings),
      setup_(std::move(setup)) {
  for (DbConnection* c : {&FDConnection1, &MyDatabase1}) {
    c->set_driver(setup_->driver);
    c->set_recovery_limit(setup_->recovery_limit);
  }
  // The handlers capture `this`, so the module must stay at its address while its connections can
  // raise events.
  FDConnection1.BeforeConnect = [this](DbConnection& s) { FDConnection1BeforeConnect(s); };
  FDConnection1.AfterConnect = [this](DbConnection& s) { FDConnection1AfterConnect(s); };
  FDConnection1.OnRecover = [this](DbConnection& s, const std::string& i, const DatabaseError& e,
                                   RecoveryAction& a) { FDConnection1Recover(s, i, e, a); };
  MyDatabase1.AfterCommit = [this](DbConnection& s) { MyDatabase1AfterCommit(s); };
  MyDatabase1.OnRecover = [this](DbConnection& s, const std::string& i, const DatabaseError& e,
                                 RecoveryAction& a) { MyDatabase1Recover(s, i, e, a); };
}

void ServerModuleDatabase::DSServerModuleCreate() {
  localizaLibMySQL(FDPhysMySQLDriverLink1);
  // The stored login is Windows-1252 bytes, scrambled.
  MyDatabase1.Params.set(1, "User_Name=" + from_cp1252(desembaralha(usuarioMySQL())));
  // Replaces the "Password= " line by position; the different letter case does no harm, as value()
  // ignores it.
  MyDatabase1.Params.set(2, "PASSWORD=" + from_cp1252(desembaralha(senhaMySQL())));
}

void ServerModuleDatabase::localizaFbClient() {
  FDPhysFBDriverLink1.VendorLib.clear();
  FDPhysFBDriverLink1.VendorLib = find_firebird_client(setup_->places);
  // Only a notice: with VendorLib empty the driver makes its own choice and the connection is
  // still tried.
  if (FDPhysFBDriverLink1.VendorLib.empty() && setup_->reporter)
    setup_->reporter->report(std::string("Arquivo do Firebird ") + kFirebirdClientName +
                             " não encontrado.");
}

void ServerModuleDatabase::localizaLibMySQL(DriverLink& link) {
  link.VendorLib.clear();
  link.VendorLib = setup_->mysql_client.find(setup_->places);
}

// Runs before the parameter lines are used, so what it sets applies to the connect under way.
void ServerModuleDatabase::FDConnection1BeforeConnect(DbConnection&) {
  localizaFbClient();
  // One snapshot supplies all three values, so they belong to the same state of the settings.
  const auto settings = settings_.snapshot();
  // Without a Base the lines stay as they are, at first the deployment's values.
  if (settings->Base.empty()) return;
  FDConnection1.Params.set(0, "Database=" + settings->Base);
  FDConnection1.Params.set(1, "User_Name=" + settings->Usuario);
  FDConnection1.Params.set(2, "password=" + settings->Senha);
}

// An error in this test reaches the caller of Open, with the connection left open and Fiscal
// unchanged.
void ServerModuleDatabase::FDConnection1AfterConnect(DbConnection&) {
  Fiscal = existeCampo("NUMERO", "MDFE");
}

bool ServerModuleDatabase::existeCampo(const std::string& campo, const std::string& tabela) {
  FDQuery2.SQL.clear();
  FDQuery2.SQL.push_back(column_test_sql(campo, tabela));
  FDQuery2.Open();
  const long long count = FDQuery2.FieldAsInteger("CT");
  FDQuery2.Close();
  return count > 0;
}

// Asks for another try after each loss; the connection's recovery limit is what ends the attempts.
void ServerModuleDatabase::FDConnection1Recover(DbConnection&, const std::string&,
                                                const DatabaseError&, RecoveryAction& AAction) {
  AAction = RecoveryAction::faRetry;
}

void ServerModuleDatabase::MyDatabase1Recover(DbConnection&, const std::string&,
                                              const DatabaseError&, RecoveryAction& AAction) {
  AAction = RecoveryAction::faRetry;
}

// Commits whatever nesting is left. Each successful Commit raises this event again, so from depth
// 3 one Commit by the caller leaves 2, and the handler's own commits bring it to 1 and then 0,
// where the test below stops them. Committing an inner transaction therefore ends the outer one as
// well.
void ServerModuleDatabase::MyDatabase1AfterCommit(DbConnection& Sender) {
  if (!Sender.InTransaction()) return;
  try {
    Sender.Commit();
  } catch (const std::exception&) {
    // As intended: the extra commit's failure is not the caller's.
  }
}

}  // namespace quenmar
