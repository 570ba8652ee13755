#pragma once
// The configuration dialog's data without the window: what its boxes hold,
// how they are filled from servidor.cfg, the port box's checks, what Apply
// writes and when Apply restarts the server. The window and quenmar-config
// bind to this.
#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/server_control.hpp"
#include "settings/settings_fields.hpp"
#include "settings/settings_file.hpp"

namespace quenmar {

// State shared by every showing of the dialog for the life of the process:
// the settings folder and the lines as last read from the file (raw, the
// first four scrambled). Used from the main thread only.
struct ConfigDialogStore {
  std::string folder;
  SettingsLines lines;
};
ConfigDialogStore& config_dialog_store();

// A spin edit: a number box with a range; its text is what the user typed.
struct SpinBox {
  int min_value = 0;
  int max_value = 0;
  std::string text;

  // Sets the number, kept within the range.
  void set_value(long long v);
  // The number in the box, within the range; the minimum when the box is
  // empty or not a number.
  int value() const;
};

enum class PrintMode { thermal, graphic };

class ConfigDialogModel {
 public:
  // `dir`: the settings folder with a trailing '/'; empty means the
  // executable's folder.
  explicit ConfigDialogModel(std::string dir = {});

  // Fills the boxes from servidor.cfg when it exists (the boxes keep their
  // initial values otherwise), then runs the chosen mode's handler. A
  // conversion error stops the filling: later boxes keep their values, and
  // unfilled() names them.
  void carregaConfiguracao();

  // The fields whose boxes the last filling left untouched because a line
  // could not be converted (the failing one first, in filling order); empty
  // when the filling completed.
  const std::vector<std::string_view>& unfilled() const { return unfilled_; }

  // Port box typing: backspace and 0 to 9 pass, anything else throws
  // std::invalid_argument "Digite apenas números".
  static void EditPortaKeyPress(char32_t key);
  // Port box leaving: the text must be an integer from 1 to 65536.
  void EditPortaExit() const;
  static void check_port(const std::string& text);

  // Mode choices: set the printer label and which options panel shows.
  void RadioButton1Click();
  void RadioButton2Click();

  // Writes servidor.cfg from the boxes. When `server` runs and the port, the
  // user (as typed) or the password changed, stops and starts it; returns
  // true when it did. A write failure throws and restarts nothing; so does a
  // network printer address that cannot be read (check_printer). The port is
  // not checked here: quenmar-config repairs files whose port line is
  // broken; the dialog checks it before calling this.
  bool BitBtnAplicarClick(ServerControl* server);

  // In thermal mode, a printer box in the network form (tcp://...) must hold
  // a valid address; throws std::invalid_argument with the reason.
  void check_printer() const;

  // The thirteen lines Apply writes, and whether the server must restart.
  SettingsLines lines_to_write(bool& credentials_changed) const;

  // The value a field's box holds, as the text written for it before the
  // file's coding ("-1"/"0", "1"/"2", "S"/"N", the number, the typed text).
  std::string box_text(const SettingsField& field) const;
  // Puts a field's value text into its box, as the user would (a mode runs
  // its handler). Throws std::invalid_argument for a text its box cannot take.
  void set_box_text(const SettingsField& field, const std::string& text);

  // The boxes; their initial values come from the settings field table.
  std::string EditPorta;
  std::string EditUsuario;
  std::string EditSenha;
  bool CheckBoxMinimizar = false;
  PrintMode mode = PrintMode::thermal;  // RadioButton1 / RadioButton2
  std::string ComboBox1;                // printer path or name
  SpinBox SpinEdit1{};                  // font size
  bool CheckBox1 = false;               // bold
  SpinBox SpinEdit2{};                  // left margin
  SpinBox SpinEdit3{};                  // top margin
  bool CheckCondensa = false;
  bool CheckCortar = false;
  std::string Tipo_impressora;  // thermal printer model

  std::string Label3 = "Impressora:";
  bool Panel2_visible = false;  // graphic options
  bool Panel3_visible = true;   // thermal options

 private:
  std::string dir_;
  std::vector<std::string_view> unfilled_;
};

// The dialog's box for a line of servidor.cfg: the member of
// ConfigDialogModel that holds it.
using DialogBox = std::variant<std::string ConfigDialogModel::*, bool ConfigDialogModel::*,
                               PrintMode ConfigDialogModel::*, SpinBox ConfigDialogModel::*>;

// The box of each line, in line order (kSettingsFields' rows).
// clang-format off
inline constexpr std::array<DialogBox, kSettingsLineCount> kDialogBoxes = {{
    &ConfigDialogModel::EditPorta,         &ConfigDialogModel::EditUsuario,
    &ConfigDialogModel::EditSenha,         &ConfigDialogModel::CheckBoxMinimizar,
    &ConfigDialogModel::mode,              &ConfigDialogModel::ComboBox1,
    &ConfigDialogModel::SpinEdit1,         &ConfigDialogModel::CheckBox1,
    &ConfigDialogModel::SpinEdit2,         &ConfigDialogModel::SpinEdit3,
    &ConfigDialogModel::CheckCondensa,     &ConfigDialogModel::CheckCortar,
    &ConfigDialogModel::Tipo_impressora,
}};
// clang-format on

}  // namespace quenmar
