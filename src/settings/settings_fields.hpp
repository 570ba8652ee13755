#pragma once
// servidor.cfg line by line: one row per line tells the settings field it
// fills and how the line is written, loaded and shown. The loader, the
// writer, the configuration dialog and quenmar-config all work from this
// table.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "settings/settings.hpp"
#include "settings/settings_file.hpp"

namespace quenmar {

// When a rule applies to a line's text.
enum class When : unsigned char { never, writing, always };

// What a line holds, and so how it is shown and checked.
enum class FieldKind : unsigned char {
  port,     // the port box: digits only, 1 to 65536 when the box is left
  text,     // an edit box or an editable list
  boolean,  // a check box kept as a Boolean text ("-1" / "0")
  mode,     // the mode radio buttons: "2" page printing, any other text raw
  number,   // a spin edit: a whole number within [min, max]
  flag,     // a check box kept as "S" / "N"
};

struct SettingsField {
  std::size_t line;              // 1 to 13
  std::string_view name;         // the settings field
  std::string Settings::*value;  // where the loader puts it
  FieldKind kind;
  bool scrambled = false;         // embaralha'd on its Windows-1252 bytes
  When upper = When::never;       // upper-cased
  When trimmed = When::never;     // trim_blanks'd
  std::string_view initial = {};  // the field's default: the text shown before any file is read
  // The loader also puts `initial` on a number line that holds no digit, or
  // on an empty flag line.
  bool fills_missing = false;
  int min = 0, max = 0;  // a number's range
  bool secret = false;   // never shown
};

// clang-format off
inline constexpr std::array<SettingsField, kSettingsLineCount> kSettingsFields = {{
    {.line = 1, .name = "Porta", .value = &Settings::Porta,
     .kind = FieldKind::port,
     .scrambled = true, .initial = "211"},
    {.line = 2, .name = "Usuario", .value = &Settings::Usuario,
     .kind = FieldKind::text,
     .scrambled = true, .upper = When::writing},
    {.line = 3, .name = "Senha", .value = &Settings::Senha,
     .kind = FieldKind::text,
     .scrambled = true, .upper = When::always, .secret = true},
    {.line = 4, .name = "Minimizar", .value = &Settings::Minimizar,
     .kind = FieldKind::boolean,
     .scrambled = true, .initial = kBooleanFalse},
    {.line = 5, .name = "op_impr", .value = &Settings::op_impr,
     .kind = FieldKind::mode,
     .initial = kThermalMode},
    {.line = 6, .name = "vimpressora", .value = &Settings::vimpressora,
     .kind = FieldKind::text,
     .trimmed = When::writing},
    {.line = 7, .name = "fonte_tam", .value = &Settings::fonte_tam,
     .kind = FieldKind::number,
     .initial = "11", .fills_missing = true, .min = 3, .max = 20},
    {.line = 8, .name = "negrito", .value = &Settings::negrito,
     .kind = FieldKind::flag,
     .initial = kFlagOff, .fills_missing = true},
    {.line = 9, .name = "mesquerda", .value = &Settings::mesquerda,
     .kind = FieldKind::number,
     .initial = "10", .fills_missing = true, .min = 0, .max = 999},
    {.line = 10, .name = "msuperior", .value = &Settings::msuperior,
     .kind = FieldKind::number,
     .initial = "10", .fills_missing = true, .min = 0, .max = 999},
    {.line = 11, .name = "condensa", .value = &Settings::condensa,
     .kind = FieldKind::flag,
     .initial = kFlagOff},
    {.line = 12, .name = "corta", .value = &Settings::corta,
     .kind = FieldKind::flag,
     .initial = kFlagOff},
    {.line = 13, .name = "vtipo_impressora", .value = &Settings::vtipo_impressora,
     .kind = FieldKind::text,
     .trimmed = When::always},
}};
// clang-format on

// The row of the field called `name` (letter case counts), or nothing.
const SettingsField* find_settings_field(std::string_view name);

// The row of a field known to exist.
const SettingsField& settings_field(std::string_view name);

// A line's text as the loader and the dialog read it: unscrambled, then
// upper-cased and trimmed where the row says; no default.
std::string decode_line(const SettingsField& field, std::string_view line);

// A line's text as the loader leaves it: decode_line, then the row's default.
std::string loaded_text(const SettingsField& field, std::string_view line);

// Checks a value typed for a field as its box would take it: a mode is 1 or
// 2, a flag S or N, a number within the row's range; other kinds take any
// text. Throws std::invalid_argument with the Portuguese reason.
void check_typed_text(const SettingsField& field, std::string_view value);

// The bytes the writer puts on a line for `text`: trimmed and upper-cased
// where the row says, in Windows-1252, scrambled where the row says.
std::string encode_line(const SettingsField& field, std::string_view text);

}  // namespace quenmar
