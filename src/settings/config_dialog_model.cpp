/*
 * Moves the printer and login settings between the settings file's lines and the dialog's fields,
 * in both directions. carregaConfiguracao puts the folder and the lines read into one shared store
 * and fills the fields from them. Applying builds new lines from the fields, and lines_to_write
 * compares the fields with the store to tell whether port, user or password changed. Loading
 * therefore has to come first for that comparison to reflect the file. A started server is
 * restarted only when one of those three changed.
 */
#include "settings/config_dialog_model.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "settings/scrambler.hpp"
#include "settings/settings_text.hpp"

namespace quenmar {

// The static is built on the first call and shared by every model in the process, so the folder
// and lines outlive a single dialog.
ConfigDialogStore& config_dialog_store() {
  static ConfigDialogStore store;
  return store;
}

void SpinBox::set_value(long long v) {
  text = std::to_string(std::clamp<long long>(v, min_value, max_value));
}

// The text may hold anything typed, so the range is applied again on reading. With a range of 1 to
// 10, "50" gives 10, and a text that str_to_int refuses with invalid_argument gives 1.
int SpinBox::value() const {
  try {
    return std::clamp(str_to_int(text), min_value, max_value);
  } catch (const std::invalid_argument&) {
    return min_value;
  }
}

ConfigDialogModel::ConfigDialogModel(std::string dir) : dir_(std::move(dir)) {}

namespace {

// A spin edit filled from a line: only when the line holds a digit, with its
// digits as a number (an overflowing number throws).
void fill_spin(SpinBox& box, const std::string& line) {
  const std::string digits = somenteNumeros(from_cp1252(line));
  if (!digits.empty()) box.set_value(str_to_int(digits));
}

}  // namespace

void ConfigDialogModel::carregaConfiguracao() {
  ConfigDialogStore& store = config_dialog_store();
  store.folder = dir_.empty() ? executable_dir() : dir_;
  // The name is simply appended, so the folder has to end with its separator.
  const std::string path = store.folder + kSettingsFileName;
  if (settings_file_exists(path)) {
    store.lines = read_settings_lines(path);
    const SettingsLines& l = store.lines;
    EditPorta = unscrambled_text(l[0]);
    EditUsuario = unscrambled_text(l[1]);
    // lines_to_write upper-cases the stored password the same way before comparing; without that,
    // a password that was merely loaded would count as changed.
    EditSenha = upper_case(unscrambled_text(l[2]));
    if (!l[3].empty()) CheckBoxMinimizar = str_to_bool(unscrambled_text(l[3]));
    // Anything but exactly "2", an empty line included, selects the thermal mode.
    mode = l[4] == "2" ? PrintMode::graphic : PrintMode::thermal;
    fill_spin(SpinEdit1, l[6]);
    fill_spin(SpinEdit2, l[8]);
    fill_spin(SpinEdit3, l[9]);
    // A check box is only ticked here, never cleared.
    if (l[7] == "S") CheckBox1 = true;
    if (l[10] == "S") CheckCondensa = true;
    if (l[11] == "S") CheckCortar = true;
    Tipo_impressora = trim_blanks(from_cp1252(l[12]));
    ComboBox1 = from_cp1252(l[5]);
  }
  // Going through the click handlers makes the label and the two panels agree with the mode, even
  // when there was no file to load.
  if (mode == PrintMode::graphic)
    RadioButton2Click();
  else
    RadioButton1Click();
}

void ConfigDialogModel::EditPortaKeyPress(char32_t key) {
  // Key 8 is backspace, which has to pass so that digits can be deleted.
  if (key != 8 && (key < U'0' || key > U'9')) throw std::invalid_argument("Digite apenas números");
}

void ConfigDialogModel::check_port(const std::string& text) {
  const int port = str_to_int(text);
  if (port < 1 || port > 65536) throw std::invalid_argument("Esta Porta não é válida! (0 ~ 65536)");
}

void ConfigDialogModel::EditPortaExit() const {
  check_port(EditPorta);
}

void ConfigDialogModel::RadioButton1Click() {
  mode = PrintMode::thermal;
  Label3 = "Caminho Impressora:";
  Panel2_visible = false;
  Panel3_visible = true;
}

void ConfigDialogModel::RadioButton2Click() {
  mode = PrintMode::graphic;
  Label3 = "Nome Impressora:";
  Panel2_visible = true;
  Panel3_visible = false;
}

SettingsLines ConfigDialogModel::lines_to_write(bool& credentials_changed) const {
  const SettingsLines& stored = config_dialog_store().lines;
  const auto scrambled = [](const std::string& text) { return embaralha(to_cp1252(text)); };
  const auto flag = [](bool on) { return std::string(on ? "S" : "N"); };

  SettingsLines l;
  // An unchanged password keeps its stored line byte for byte.
  const bool password_changed = EditSenha != upper_case(unscrambled_text(stored[2]));
  l[2] = password_changed ? scrambled(upper_case(EditSenha)) : stored[2];
  l[0] = scrambled(EditPorta);
  l[1] = scrambled(upper_case(EditUsuario));
  // This flag is stored scrambled as "-1" or "0" and read back through str_to_bool, unlike the
  // plain S/N flags below.
  l[3] = scrambled(CheckBoxMinimizar ? "-1" : "0");
  l[4] = mode == PrintMode::thermal ? "1" : "2";
  l[5] = to_cp1252(trim_blanks(ComboBox1));
  l[6] = std::to_string(SpinEdit1.value());
  l[7] = flag(CheckBox1);
  l[8] = std::to_string(SpinEdit2.value());
  l[9] = std::to_string(SpinEdit3.value());
  l[10] = flag(CheckCondensa);
  l[11] = flag(CheckCortar);
  l[12] = to_cp1252(trim_blanks(Tipo_impressora));

  // The user counts as changed as typed, before upper case.
  credentials_changed = password_changed || EditPorta != unscrambled_text(stored[0]) ||
                        EditUsuario != unscrambled_text(stored[1]);
  return l;
}

bool ConfigDialogModel::BitBtnAplicarClick(ServerControl* server) {
  bool credentials_changed = false;
  const SettingsLines lines = lines_to_write(credentials_changed);
  ConfigDialogStore& store = config_dialog_store();
  // The folder is still empty when nothing has been loaded in this process, so it is worked out
  // here by the same rule as in carregaConfiguracao.
  if (store.folder.empty()) store.folder = dir_.empty() ? executable_dir() : dir_;
  write_settings_lines(store.folder + kSettingsFileName, lines);
  // The file is already written at this point, so a failed write throws before the server is
  // touched. A server that is not running stays stopped.
  if (server && server->started() && credentials_changed) {
    server->stop();
    server->start();
    return true;
  }
  return false;
}

}  // namespace quenmar
