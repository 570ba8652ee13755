// The holder of the loaded settings: servidor.cfg (carregaParametro), the
// host system's database location (peganome) and the ports (arruma_porta).
#include "settings/settings_holder.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "settings/database_location.hpp"
#include "settings/deployment.hpp"
#include "settings/settings_file.hpp"

namespace quenmar {

SettingsHolder::SettingsHolder(PortTarget* ports, Reporter* reporter, std::string dir)
    : configured_dir_(std::move(dir)), ports_(ports), reporter_(reporter) {
  Dir = configured_dir_.empty() ? executable_dir() : configured_dir_;
}

void SettingsHolder::arruma_porta() {
  const std::string porta = settings()->Porta;
  // The TCP port is the text "1" followed by Porta ("0211" gives 10211).
  const int tcp = str_to_int("1" + porta);
  const int http = str_to_int(porta);
  if (ports_) ports_->set_ports(tcp, tcp, http);
}

void SettingsHolder::carregaParametro() {
  std::string path;
  for (;;) {
    Dir = configured_dir_.empty() ? executable_dir() : configured_dir_;
    path = Dir + kSettingsFileName;
    if (settings_file_exists(path)) break;
    if (servico || !show_config_dialog)
      throw failure_with_text(ENOENT,
                              "Arquivo de configuração não encontrado: " + path +
                                  ". Grave-o com quenmar-config ou com o programa de mesa.");
    show_config_dialog();
    // When the folder takes no file, or a folder holds the file's name,
    // every Apply fails and the dialog would come back for ever: leave with
    // the reason instead.
    if (!settings_file_exists(path)) {
      if (folder_exists(path))
        throw failure_with_text(EISDIR, "Não é possível gravar o arquivo de configuração " + path +
                                            ": " + system_message(EISDIR));
      try {
        check_folder_writable(Dir);
      } catch (const std::system_error& e) {
        throw failure_with_text(e.code(), "Não é possível gravar o arquivo de configuração " +
                                              path + ": " + system_message(e.code()));
      }
    }
  }
  const SettingsLines lines = read_settings_lines(path);
  Settings next = settings_from_lines(lines, *settings());
  // The deployment's printing options ride along; a deployment file that
  // cannot be read leaves them off and says so, without failing the load,
  // and so does a character table it does not know.
  next.verificar_status = false;
  next.tabela_caracteres = 0;
  try {
    const Deployment deployment(Dir);
    next.verificar_status = deployment.verificar_status();
    next.tabela_caracteres = deployment.tabela_caracteres();
  } catch (const std::exception& e) {
    if (reporter_) reporter_->report(failure_text(e));
  }
  // Published whole: a failed read above leaves every field as it was.
  store_.publish(std::move(next));
  arruma_porta();
}

std::vector<std::string> remove_stale_settings_temporaries(const std::string& dir) {
  // The folder write_settings_lines locks.
  const FolderLock lock(parent_folder(dir + kSettingsFileName));
  std::vector<std::string> removed;
  for (const char* name : {kSettingsFileName, kDeploymentFileName}) {
    auto r = remove_stale_temporaries(dir + name);
    removed.insert(removed.end(), r.begin(), r.end());
  }
  return removed;
}

void SettingsHolder::peganome() {
  Dir = configured_dir_.empty() ? executable_dir() : configured_dir_;
  // As on the host system, a folder that cannot be entered is no error here.
  set_current_dir(Dir);
  const std::string path = Dir + kSysInfoFileName;
  std::vector<std::string> lines;
  try {
    lines = read_text_lines(path, 1);
  } catch (const std::system_error& e) {
    throw failure_with_text(e.code(), "Não foi possível ler a localização da base de dados em " +
                                          path + ": " + system_message(e.code()));
  }
  const std::string location = location_from_line(lines.empty() ? std::string() : lines[0]);
  Settings next = *settings();
  next.Base = location;
  next.Destino = location;
  if (!is_database_file(location)) {
    const std::string dir = Dir;
    next.Base = pegaParametroAlias(
        location, "SERVER NAME",
        [&dir](const std::string& alias) { return Deployment(dir).alias_params(alias); },
        reporter_);
  }
  store_.publish(std::move(next));
}

}  // namespace quenmar
