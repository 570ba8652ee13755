// quenmar-config: writes and shows servidor.cfg without a display, through the
// same filling and Apply as the configuration dialog.
#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/db_check.hpp"
#include "database/sql_link.hpp"
#include "desktop/config_dialog_model.hpp"
#include "help/quenmar_config.hpp"
#include "platform/errors.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/process_limits.hpp"
#include "platform/text.hpp"
#include "settings/deployment.hpp"
#include "settings/settings_fields.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_holder.hpp"
#include "settings/settings_text.hpp"

using namespace quenmar;

namespace {

constexpr const char* kUsage = help::quenmar_config;

// Puts one FIELD=VALUE into the dialog's boxes, checked as the dialog checks
// (the port box) or as its boxes allow (ranges, S or N, 1 or 2).
void set_field(ConfigDialogModel& m, const std::string& name, const std::string& value) {
  const SettingsField* field = find_settings_field(name);
  if (!field) throw std::invalid_argument("Campo desconhecido: " + name);
  if (field->kind == FieldKind::port) {
    for (std::size_t pos = 0; pos < value.size();)
      ConfigDialogModel::EditPortaKeyPress(next_utf8(value, pos));
    m.set_box_text(*field, value);
    m.EditPortaExit();
    return;
  }
  check_typed_text(*field, value);
  m.set_box_text(*field, value);
}

// Reads the password from standard input, without echo on a terminal.
std::string read_password(const char* prompt) {
  return read_secret_line(prompt);
}

int run_set(const std::string& dir, const std::vector<std::string>& all) {
  if (all.empty()) throw std::invalid_argument("Nenhum CAMPO=VALOR informado.");
  // The deployment's values go to implantacao.ini, each checked before any
  // file is written; servidor.cfg is written only when one of its fields is named.
  std::vector<std::string> assignments;
  std::vector<std::pair<std::string, std::string>> deployment_values;
  for (const auto& a : all) {
    const auto eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (!find_deployment_setting(name)) {
      assignments.push_back(a);
      continue;
    }
    if (eq == std::string::npos) throw std::invalid_argument("Esperado CAMPO=VALOR: " + a);
    find_deployment_setting(name)->check(a.substr(eq + 1));
    deployment_values.emplace_back(name, a.substr(eq + 1));
  }
  const auto write_deployment = [&] {
    if (deployment_values.empty()) return 0;
    Deployment deployment(dir);
    for (const auto& [name, value] : deployment_values) deployment.set_setting(name, value);
    std::cout << "Gravado: " << deployment.path() << "\n";
    return 0;
  };
  if (assignments.empty()) return write_deployment();
  ConfigDialogModel model(dir);
  // A line the dialog cannot convert stops its filling; as in the dialog,
  // the boxes after it keep their initial values, and Apply writes them, so
  // that such a file can be repaired.
  std::string stopped;
  try {
    model.carregaConfiguracao();
  } catch (const std::invalid_argument& e) {
    if (model.unfilled().empty()) throw;
    stopped = failure_text(e);
  }
  std::vector<std::string_view> named;
  for (const auto& a : assignments) {
    const auto eq = a.find('=');
    const std::string name = a.substr(0, eq);
    // "Senha" alone reads the password from standard input, so that it does
    // not show in the process list.
    if (a == "Senha")
      set_field(model, a, read_password("Senha: "));
    else if (eq == std::string::npos)
      throw std::invalid_argument("Esperado CAMPO=VALOR: " + a);
    else
      set_field(model, name, a.substr(eq + 1));
    named.push_back(find_settings_field(name)->name);
  }
  model.BitBtnAplicarClick(nullptr);
  std::cout << "Gravado: " << dir << kSettingsFileName << "\n";
  if (!stopped.empty()) {
    std::string reset;
    for (const std::string_view field : model.unfilled())
      if (std::find(named.begin(), named.end(), field) == named.end())
        reset += (reset.empty() ? "" : ", ") + std::string(field);
    std::cerr << "quenmar-config: aviso: o arquivo anterior não pôde ser lido a partir de "
              << model.unfilled().front() << " (" << stopped << ")"
              << (reset.empty() ? std::string(".")
                                : "; gravados com o valor inicial: " + reset + ".")
              << "\n";
  }
  return write_deployment();
}

int run_show(const std::string& dir) {
  const std::string path = dir + kSettingsFileName;
  if (!settings_file_exists(path))
    throw std::runtime_error("Arquivo de configuração não encontrado: " + path);
  const Settings s = settings_from_lines(read_settings_lines(path), Settings{});
  for (const SettingsField& f : kSettingsFields) {
    const std::string& value = s.*f.value;
    std::cout << f.name << "=" << (f.secret && !value.empty() ? "****" : value) << "\n";
  }
  // Then the deployment's printing values that implantacao.ini sets.
  const Deployment deployment(dir);
  for (const DeploymentSetting& d : kDeploymentSettings)
    if (const auto v = deployment.value(std::string(d.section), std::string(d.name)); !v.empty())
      std::cout << d.name << "=" << v << "\n";
  // The monitoring login's user; its password is stored only as a hash,
  // which is never shown.
  if (const std::string user = deployment.monitor_user(); !user.empty())
    std::cout << "monitor-login=" << user << "\n";
  return 0;
}

int run_mysql_login(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() != 1) throw std::invalid_argument("Uso: quenmar-config mysql-login USUARIO");
  Deployment deployment(dir);
  deployment.set_mysql_login(args[0], read_password("Senha do MySQL: "));
  std::cout << "Gravado: " << deployment.path() << "\n";
  return 0;
}

// The read-only monitoring login: the password is read from standard input
// and only its salted hash is stored.
int run_monitor_login(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() != 1) throw std::invalid_argument("Uso: quenmar-config monitor-login USUARIO");
  Deployment deployment(dir);
  deployment.set_monitor_login(args[0], read_password("Senha de monitoramento: "));
  std::cout << "Gravado: " << deployment.path() << "\n";
  return 0;
}

// Notices of the database check (a missing client library, no SYS_INFO.INI).
class NoticeReporter final : public Reporter {
 public:
  void report(const std::string& message) override { std::cerr << message << std::endl; }
};

int run_db_check(const std::string& dir, const std::vector<std::string>& args) {
  if (!args.empty()) throw std::invalid_argument("Uso: quenmar-config [--dir PASTA] db-check");
  NoticeReporter notices;
  return db_check(dir, std::cout, notices);
}

}  // namespace

int main(int argc, char** argv) {
  // A file size limit then fails the write with an error we report and clean
  // up after, instead of killing the program mid-write.
  ignore_file_size_signal();
  std::vector<std::string> args = utf8_arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  std::string dir;
  std::size_t i = 0;
  if (i < args.size() && (args[i] == "--help" || args[i] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (i < args.size() && args[i] == "--dir") {
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      std::cerr << "quenmar-config: --dir precisa de uma pasta\n" << kUsage;
      return 2;
    }
    dir = with_trailing_separator(args[i + 1]);
    i += 2;
  }
  if (i >= args.size()) {
    std::cerr << kUsage;
    return 2;
  }
  if (dir.empty()) dir = executable_dir();
  const std::string command = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                      args.end());
  try {
    if (command == "set") return run_set(dir, rest);
    if (command == "show" && rest.empty()) return run_show(dir);
    if (command == "mysql-login") return run_mysql_login(dir, rest);
    if (command == "monitor-login") return run_monitor_login(dir, rest);
    if (command == "db-check") return run_db_check(dir, rest);
    if (command == "--help" || command == "-h") {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "quenmar-config: comando desconhecido: " << command << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "quenmar-config: " << failure_text(e) << "\n";
    return 1;
  }
}
