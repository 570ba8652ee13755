/*
 * Moves the settings between servidor.cfg and the dialog's boxes. A field's row gives its line and
 * kind, and kDialogBoxes gives its box, so filling, reading and writing are switches over the
 * kind. carregaConfiguracao keeps the raw lines in the process-wide store; lines_to_write later
 * compares the boxes with them to tell whether port, user or password changed. BitBtnAplicarClick
 * checks, writes, and only then restarts a running server.
 */
#include "desktop/config_dialog_model.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "settings/printer_address.hpp"
#include "settings/settings_fields.hpp"
#include "settings/settings_text.hpp"

namespace quenmar {

ConfigDialogStore& config_dialog_store() {
  static ConfigDialogStore store;
  return store;
}

void SpinBox::set_value(long long v) {
  text = std::to_string(std::clamp<long long>(v, min_value, max_value));
}

// The text stays as typed: with a range of 1 to 50, "80" reads as 50 and "abc" as 1.
int SpinBox::value() const {
  try {
    return std::clamp(str_to_int(text), min_value, max_value);
  } catch (const std::invalid_argument&) {
    return min_value;
  }
}

namespace {

// The order in which a showing fills the boxes; a conversion error stops
// the filling, so the boxes after it keep their values.
constexpr std::array<std::string_view, kSettingsLineCount> kFillOrder = {
    "Porta",     "Usuario", "Senha",    "Minimizar", "op_impr",          "fonte_tam",  "mesquerda",
    "msuperior", "negrito", "condensa", "corta",     "vtipo_impressora", "vimpressora"};

// Every line has a box of its own, of the sort its kind needs.
constexpr bool boxes_fit_fields() {
  // The numbers below are positions in the DialogBox variant: 0 string, 1 bool, 2 PrintMode, 3
  // SpinBox. Reordering that variant means changing them too.
  for (std::size_t i = 0; i < kSettingsFields.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      if (kDialogBoxes[j] == kDialogBoxes[i]) return false;
    std::size_t sort = 0;
    switch (kSettingsFields[i].kind) {
      case FieldKind::port:
      case FieldKind::text:
        sort = 0;
        break;
      case FieldKind::boolean:
      case FieldKind::flag:
        sort = 1;
        break;
      case FieldKind::mode:
        sort = 2;
        break;
      case FieldKind::number:
        sort = 3;
        break;
    }
    if (kDialogBoxes[i].index() != sort) return false;
  }
  return true;
}
static_assert(boxes_fit_fields());

template <class T>
T ConfigDialogModel::*member(const SettingsField& field) {
  return std::get<T ConfigDialogModel::*>(kDialogBoxes[field.line - 1]);
}

}  // namespace

// Spin boxes are assigned whole because set_value needs the range first: with the default range of
// 0 to 0 it would turn any number into 0. The mode is set without its handler, so Label3 and the
// panels keep their declared values until a filling or a click runs one.
ConfigDialogModel::ConfigDialogModel(std::string dir) : dir_(std::move(dir)) {
  for (const SettingsField& f : kSettingsFields) {
    if (f.kind == FieldKind::number)
      this->*member<SpinBox>(f) = SpinBox{f.min, f.max, std::string(f.initial)};
    else if (f.kind == FieldKind::mode)
      mode = graphic_mode(f.initial) ? PrintMode::graphic : PrintMode::thermal;
    else
      set_box_text(f, std::string(f.initial));
  }
}

void ConfigDialogModel::carregaConfiguracao() {
  ConfigDialogStore& store = config_dialog_store();
  // Recorded even when the file is missing, so that Apply knows where to write it.
  store.folder = dir_.empty() ? executable_dir() : dir_;
  const std::string path = store.folder + kSettingsFileName;
  unfilled_.clear();
  if (settings_file_exists(path)) {
    store.lines = read_settings_lines(path);
    for (std::size_t i = 0; i < kFillOrder.size(); ++i) {
      const SettingsField& f = settings_field(kFillOrder[i]);
      const std::string& line = store.lines[f.line - 1];
      try {
        const std::string text = decode_line(f, line);
        switch (f.kind) {
          case FieldKind::port:
          case FieldKind::text:
            this->*member<std::string>(f) = text;
            break;
          case FieldKind::boolean:
            // An empty line leaves the check box as it was.
            if (!line.empty()) this->*member<bool>(f) = str_to_bool(text);
            break;
          case FieldKind::mode:
            mode = graphic_mode(text) ? PrintMode::graphic : PrintMode::thermal;
            break;
          case FieldKind::number: {
            // Only a line with a digit counts: its digits, as a number (an
            // overflowing number throws).
            const std::string digits = somenteNumeros(text);
            if (!digits.empty()) (this->*member<SpinBox>(f)).set_value(str_to_int(digits));
            break;
          }
          case FieldKind::flag:
            // A check box is only ticked here, never cleared.
            if (flag_on(text)) this->*member<bool>(f) = true;
            break;
        }
      } catch (const std::invalid_argument&) {
        // The filling stops here: this box and the ones after it keep theirs.
        unfilled_.assign(kFillOrder.begin() + static_cast<std::ptrdiff_t>(i), kFillOrder.end());
        // A failure at fonte_tam, index 5, puts eight names in unfilled_. Throwing also skips the
        // mode handler below, so label and panels stay as they were.
        throw;
      }
    }
  }
  if (mode == PrintMode::graphic)
    RadioButton2Click();
  else
    RadioButton1Click();
}

std::string ConfigDialogModel::box_text(const SettingsField& field) const {
  switch (field.kind) {
    case FieldKind::port:
    case FieldKind::text:
      return this->*member<std::string>(field);
    case FieldKind::boolean:
      return std::string(this->*member<bool>(field) ? kBooleanTrue : kBooleanFalse);
    case FieldKind::mode:
      return std::string(mode == PrintMode::graphic ? kGraphicMode : kThermalMode);
    case FieldKind::number:
      return std::to_string((this->*member<SpinBox>(field)).value());
    case FieldKind::flag:
      return std::string(this->*member<bool>(field) ? kFlagOn : kFlagOff);
  }
  return {};
}

// Stricter than the filling: a number's text is converted whole, not reduced to its digits, and a
// flag can be cleared as well as ticked. Conversion comes before assignment, so a text that throws
// leaves its box unchanged.
void ConfigDialogModel::set_box_text(const SettingsField& field, const std::string& text) {
  switch (field.kind) {
    case FieldKind::port:
    case FieldKind::text:
      this->*member<std::string>(field) = text;
      break;
    case FieldKind::boolean:
      this->*member<bool>(field) = str_to_bool(text);
      break;
    case FieldKind::mode:
      if (graphic_mode(text))
        RadioButton2Click();
      else
        RadioButton1Click();
      break;
    case FieldKind::number:
      (this->*member<SpinBox>(field)).set_value(str_to_int(text));
      break;
    case FieldKind::flag:
      this->*member<bool>(field) = flag_on(text);
      break;
  }
}

void ConfigDialogModel::EditPortaKeyPress(char32_t key) {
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
  const SettingsField& porta = settings_field("Porta");
  const SettingsField& usuario = settings_field("Usuario");
  const SettingsField& senha = settings_field("Senha");
  const auto stored_text = [&stored](const SettingsField& f) {
    return decode_line(f, stored[f.line - 1]);
  };

  // An unchanged password keeps its stored line byte for byte.
  const bool password_changed = EditSenha != stored_text(senha);
  SettingsLines l;
  for (const SettingsField& f : kSettingsFields) {
    std::string& line = l[f.line - 1];
    // The address test counts on settings_field returning the row of kSettingsFields itself; a
    // copy would never match, and the password would be encoded afresh each time.
    line = (&f == &senha && !password_changed) ? stored[f.line - 1] : encode_line(f, box_text(f));
  }

  // The user counts as changed as typed, before upper case.
  credentials_changed =
      password_changed || EditPorta != stored_text(porta) || EditUsuario != stored_text(usuario);
  return l;
}

// Called only for its exception; the parsed address is dropped.
void ConfigDialogModel::check_printer() const {
  if (mode == PrintMode::thermal) network_printer_address(ComboBox1);
}

// The order matters: a bad printer address throws before the file is touched, and a failed write
// throws before the server is stopped. With no server, or a stopped one, only the file is written.
bool ConfigDialogModel::BitBtnAplicarClick(ServerControl* server) {
  check_printer();
  bool credentials_changed = false;
  const SettingsLines lines = lines_to_write(credentials_changed);
  ConfigDialogStore& store = config_dialog_store();
  if (store.folder.empty()) store.folder = dir_.empty() ? executable_dir() : dir_;
  write_settings_lines(store.folder + kSettingsFileName, lines);
  if (server && server->started() && credentials_changed) {
    server->stop();
    server->start();
    return true;
  }
  return false;
}

}  // namespace quenmar
