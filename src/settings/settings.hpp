#pragma once
// The loaded settings: one immutable value, published whole by each load, so
// a remote call that takes a snapshot never sees half of a reload.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quenmar {

// The texts that stand for a choice in servidor.cfg.
inline constexpr std::string_view kGraphicMode = "2";  // op_impr: page printing
inline constexpr std::string_view kThermalMode = "1";  // op_impr as written for raw printing
inline constexpr std::string_view kFlagOn = "S";
inline constexpr std::string_view kFlagOff = "N";
inline constexpr std::string_view kBooleanTrue = "-1";  // Minimizar as written
inline constexpr std::string_view kBooleanFalse = "0";

// Page printing is chosen by exactly "2"; any other text, "1" and the empty
// text included, means raw printing.
constexpr bool graphic_mode(std::string_view op_impr) {
  return op_impr == kGraphicMode;
}

// A flag is on only when it is exactly "S" (letter case counts).
constexpr bool flag_on(std::string_view flag) {
  return flag == kFlagOn;
}

// Fields as the loader leaves them (texts as in servidor.cfg, UTF-8). A
// value-initialised Settings holds empty texts; default_settings() holds the
// field table's defaults.
struct Settings {
  std::string Porta;             // port, decimal digits as typed
  std::string Usuario;           // user name (stored upper case)
  std::string Senha;             // password (upper case)
  std::string Minimizar;         // "-1" / "0"
  std::string op_impr;           // "2" page printing, anything else raw
  std::string vimpressora;       // raw: device/file path; page: part of a printer name
  std::string fonte_tam;         // page font size, points
  std::string negrito;           // stored only: the page is always bold
  std::string mesquerda;         // page left margin, mm
  std::string msuperior;         // page top margin, mm
  std::string condensa;          // "S": condensed print around the text
  std::string corta;             // "S": cut the paper at the end
  std::string vtipo_impressora;  // thermal printer model
  std::string Base;              // host database location
  std::string Destino;           // location text as read
  bool Fiscal = false;
  // implantacao.ini [impressao] verificar_status=S: a raw job first asks the
  // printer for its state and is refused when the printer cannot print.
  bool verificar_status = false;
  // implantacao.ini [impressao] tabela_caracteres: the code page of a raw
  // job's lines, announced to ESC/POS models at its start; 0: Windows-1252
  // and no announcement.
  int tabela_caracteres = 0;

  bool graphic() const { return graphic_mode(op_impr); }  // page, not raw, printing
  bool condensed() const { return flag_on(condensa); }
  bool cut() const { return flag_on(corta); }
};

// The settings before any file is read: what the loader makes of an empty
// servidor.cfg, the defaults of the field table.
Settings default_settings();

// Holds the current settings value; readers take a snapshot.
class SettingsStore {
 public:
  SettingsStore() : current_(std::make_shared<const Settings>(default_settings())) {}

  std::shared_ptr<const Settings> snapshot() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

  void publish(Settings value) {
    auto next = std::make_shared<const Settings>(std::move(value));
    std::lock_guard lock(mutex_);
    current_.swap(next);
  }

 private:
  // A mutex-guarded pointer rather than std::atomic<std::shared_ptr>, which
  // libstdc++ 12 implements in a way ThreadSanitizer reports falsely.
  mutable std::mutex mutex_;
  std::shared_ptr<const Settings> current_;
};

}  // namespace quenmar
