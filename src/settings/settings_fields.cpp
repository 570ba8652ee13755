/*
 * Applies the rules of the field table to single values, in both directions between a stored line
 * and its UTF-8 text. Reading decodes a line and may then fill in the row's default; writing
 * normalises the text and encodes it. Typed values are checked by a separate function that
 * encode_line does not call, so a caller that wants the check must make it first.
 */
#include "settings/settings_fields.hpp"

#include <stdexcept>

#include "platform/text.hpp"
#include "settings/scrambler.hpp"
#include "settings/settings_text.hpp"

namespace quenmar {
namespace {

// Every row stands at its line and fills a field of its own; a number has a
// range and a fallback.
constexpr bool table_is_consistent() {
  // Evaluated by the static_assert below, so a bad row stops the build. Other code pairs row i
  // with line i by index alone, which is why each row's line must be i + 1.
  for (std::size_t i = 0; i < kSettingsFields.size(); ++i) {
    const SettingsField& f = kSettingsFields[i];
    if (f.line != i + 1) return false;
    for (std::size_t j = 0; j < i; ++j) {
      const SettingsField& g = kSettingsFields[j];
      if (g.value == f.value || g.name == f.name) return false;
    }
    // A number without fills_missing could load as text holding no digit.
    if (f.kind == FieldKind::number && (f.min > f.max || !f.fills_missing)) return false;
  }
  return true;
}
static_assert(table_is_consistent());

}  // namespace

const SettingsField* find_settings_field(std::string_view name) {
  for (const SettingsField& f : kSettingsFields)
    if (f.name == name) return &f;
  return nullptr;
}

const SettingsField& settings_field(std::string_view name) {
  if (const SettingsField* f = find_settings_field(name)) return *f;
  throw std::logic_error("no settings field " + std::string(name));
}

std::string decode_line(const SettingsField& field, std::string_view line) {
  std::string text = field.scrambled ? unscrambled_text(line) : from_cp1252(line);
  // Only When::always acts on reading. Usuario, marked When::writing, therefore loads in the
  // letter case the file holds, while Senha is upper-cased here as well as on writing.
  if (field.upper == When::always) text = upper_case(text);
  if (field.trimmed == When::always) text = trim_blanks(text);
  return text;
}

std::string loaded_text(const SettingsField& field, std::string_view line) {
  std::string text = decode_line(field, line);
  if (field.fills_missing) {
    // A number line with any digit stays as read; a flag only when not empty.
    const bool missing =
        field.kind == FieldKind::number ? somenteNumeros(text).empty() : text.empty();
    // For fonte_tam, "abc" becomes "11" but "99" stays, since the range is not applied on loading.
    // An empty corta line stays empty, which flag_on reads as off.
    if (missing) text = field.initial;
  }
  return text;
}

void check_typed_text(const SettingsField& field, std::string_view value) {
  const std::string name(field.name);
  switch (field.kind) {
    case FieldKind::port:
    case FieldKind::text:
    case FieldKind::boolean:
      return;
    case FieldKind::mode:
      if (value != kThermalMode && value != kGraphicMode)
        throw std::invalid_argument("Valor inválido para " + name +
                                    ": use 1 (Impressora Térmica) ou 2 (Impressora A4 (Gráfica)).");
      return;
    case FieldKind::number:
      // Both ends of the range are allowed: fonte_tam takes 3 and 20 but refuses 21.
      if (const int v = str_to_int(value); v < field.min || v > field.max)
        throw std::invalid_argument("Valor fora da faixa para " + name + ": use de " +
                                    std::to_string(field.min) + " a " + std::to_string(field.max) +
                                    ".");
      return;
    case FieldKind::flag:
      if (value != kFlagOn && value != kFlagOff)
        throw std::invalid_argument("Valor inválido para " + name + ": use S ou N.");
      return;
  }
}

std::string encode_line(const SettingsField& field, std::string_view text) {
  std::string out(text);
  if (field.trimmed != When::never) out = trim_blanks(out);
  if (field.upper != When::never) out = upper_case(out);
  // The conversion must come before scrambling, which shifts Windows-1252 bytes and would
  // otherwise move the separate bytes of a UTF-8 character. embaralha throws when no key suits the
  // value.
  out = to_cp1252(out);
  return field.scrambled ? embaralha(out) : out;
}

}  // namespace quenmar
