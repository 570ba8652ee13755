#pragma once
// The display-free holder of the loaded settings and the methods that fill and
// apply them (carregaParametro, peganome, arruma_porta). The service creates
// one; the desktop window owns one and adds only what is visual.
#include <functional>
#include <string>
#include <vector>

#include "settings/settings.hpp"

namespace quenmar {

// Receives the ports that arruma_porta applies; the server container.
class PortTarget {
 public:
  virtual ~PortTarget() = default;
  virtual void set_ports(int tcp_port, int ds_port, int http_port) = 0;
};

// Where notices go that the desktop shows in a message box: the service logs
// them. Never waits for an answer.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void report(const std::string& message) = 0;
};

class SettingsHolder {
 public:
  // `dir`: the folder of servidor.cfg and SYS_INFO.INI, with a trailing '/';
  // empty means the executable's folder.
  explicit SettingsHolder(PortTarget* ports = nullptr, Reporter* reporter = nullptr,
                     std::string dir = {});

  const SettingsStore& store() const { return store_; }
  SettingsStore& store() { return store_; }
  std::shared_ptr<const Settings> settings() const { return store_.snapshot(); }

  // Loads servidor.cfg into a new settings value, publishes it, then calls
  // arruma_porta. A missing file: with `servico`, throws; otherwise runs
  // `show_config_dialog` and tries again.
  void carregaParametro();
  // Reads the host database location from SYS_INFO.INI into Base/Destino.
  void peganome();
  // Applies Porta to the transports: TCP and DS port "1" + Porta, HTTP Porta.
  // Throws std::invalid_argument when a text is not an integer.
  void arruma_porta();

  void set_port_target(PortTarget* ports) { ports_ = ports; }
  void set_reporter(Reporter* reporter) { reporter_ = reporter; }
  // The folder as given: empty for the executable's folder.
  const std::string& configured_dir() const { return configured_dir_; }

  std::string Dir;       // settings folder, trailing '/'
  bool servico = false;  // true inside the service: the loader shows no dialog
  // The desktop program's configuration dialog, shown modally when the file is
  // missing (it writes the file or is cancelled).
  std::function<void()> show_config_dialog;

 private:
  std::string configured_dir_;
  SettingsStore store_;
  PortTarget* ports_;
  Reporter* reporter_;
};

// Removes what writes of servidor.cfg and implantacao.ini in `dir` left when
// their process was killed mid-write (their hidden temporaries, also beside
// the files the names link to), under the folder's lock that every writer
// holds. Returns the paths removed.
std::vector<std::string> remove_stale_settings_temporaries(const std::string& dir);

}  // namespace quenmar
