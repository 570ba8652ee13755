/*
 * Opens both connections of a ServerModuleDatabase in turn and writes one result line for each.
 * The settings and the deployment values are loaded first, because the module builds its parameter
 * lines from the setup when it is constructed, and DSServerModuleCreate must run before the MySQL
 * check because it fills in that login. Loading errors are kept as text, so each check can report
 * them on its own line.
 */
#include "database/db_check.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

#include "database/server_module_database.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "settings/deployment.hpp"
#include "settings/scrambler.hpp"
#include "settings/settings_holder.hpp"

namespace quenmar {
namespace {

// One line of output: a driver's line breaks become blanks and every
// password in play is masked, should a driver ever repeat one.
std::string message_line(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty secret matches at every position, so the loop below would insert asterisks without
    // end.
    if (secret.empty()) continue;
    // The search resumes after the four asterisks, so a mask is not searched again: with secret
    // "ab", "x=ab" becomes "x=****" and the next search starts at 6.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4))
      text.replace(at, secret.size(), "****");
  }
  // Done after the masking, so that a password containing a line break is still found as written.
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace

int db_check(const std::string& dir, std::ostream& out, Reporter& notices) {
  SettingsHolder holder(nullptr, &notices, dir);
  holder.servico = true;  // no dialog: a missing servidor.cfg is an error
  std::string settings_error;
  try {
    holder.carregaParametro();
  } catch (const std::exception& e) {
    settings_error = failure_text(e);
  }
  try {
    holder.peganome();
  } catch (const std::exception& e) {
    notices.report(failure_text(e) + " (valem os valores de [firebird] em implantacao.ini)");
  }

  auto setup = std::make_shared<DatabaseSetup>();
  setup->reporter = &notices;
  std::string deployment_error;
  try {
    setup->definitions = DatabaseDefinitions::from(Deployment(dir));
  } catch (const std::exception& e) {
    deployment_error = failure_text(e);
  }
  ServerModuleDatabase db(holder.store(), setup);
  db.DSServerModuleCreate();

  // Gathered anew at each failure, since BeforeConnect may have replaced the Password line by
  // then.
  const auto secrets = [&] {
    return std::vector<std::string>{setup->definitions.firebird_password, holder.settings()->Senha,
                                    from_cp1252(desembaralha(setup->definitions.senha_mysql)),
                                    db.FDConnection1.Params.value("Password"),
                                    db.MyDatabase1.Params.value("Password")};
  };
  bool all_open = true;
  const auto check = [&](const char* label, DbConnection& connection, const DriverLink& link,
                         const std::string& cannot, auto opened_text) {
    try {
      // An error already known takes the same path as a failed connect, without trying to open.
      if (!cannot.empty()) throw std::runtime_error(cannot);
      connection.Open();
      out << label << ": " << opened_text() << "\n";
    } catch (const std::exception& e) {
      all_open = false;
      out << label << ": Erro: " << message_line(failure_text(e), secrets()) << "\n";
    }
    // Needed after a failure too: an error of AfterConnect leaves the connection open.
    connection.Close();
    out.flush();
    if (cannot.empty())
      notices.report(
          std::string(label) + ": biblioteca cliente " +
          (link.VendorLib.empty() ? std::string("escolhida pelo driver") : link.VendorLib));
  };

  // With Base, the Firebird login is servidor.cfg's Usuario and Senha.
  const bool login_unread = !holder.settings()->Base.empty() && !settings_error.empty();
  // An unread servidor.cfg stops this check only when Base is set; with Base empty the login comes
  // from the deployment, so deployment_error decides.
  check("Firebird", db.FDConnection1, db.FDPhysFBDriverLink1,
        login_unread ? settings_error : deployment_error,
        [&] { return std::string("conectado, Fiscal=") + (db.Fiscal ? "S" : "N"); });
  check("MySQL", db.MyDatabase1, db.FDPhysMySQLDriverLink1, deployment_error,
        [] { return std::string("conectado"); });
  return all_open ? 0 : 1;
}

}  // namespace quenmar
