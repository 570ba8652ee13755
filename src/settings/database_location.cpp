/*
 * Works out where the host system's database lies, either from a fixed position in a text line or
 * from an alias's parameter lines.
 */
#include "settings/database_location.hpp"

#include "platform/text.hpp"
#include "settings/settings_holder.hpp"
#include "settings/settings_text.hpp"

namespace quenmar {

std::string location_from_line(std::string_view first_line) {
  // One byte is one character in Windows-1252.
  const std::string_view part = first_line.size() > 14 ? first_line.substr(14, 300) : "";
  // Trimming and upper-casing work on the single-byte text, before the conversion. A 20-byte line
  // yields its last 6 bytes; one of 14 bytes or fewer yields an empty text.
  return from_cp1252(ascii_upper(trim_blanks(part)));
}

bool is_database_file(const std::string& location) {
  // The search is case-sensitive and accepts the extension anywhere in the text, so it relies on
  // an upper-cased location such as location_from_line gives.
  return location.find(".GDB") != std::string::npos || location.find(".MDB") != std::string::npos ||
         location.find(".FDB") != std::string::npos;
}

std::string pegaParametroAlias(const std::string& alias, const std::string& param,
                               const AliasSource& source, Reporter* reporter) {
  if (param.empty() || alias.empty()) {
    if (reporter) reporter->report("Parametros incorretos para procurar dados da base de dados.");
    return {};
  }
  static constexpr std::string_view kDatabaseName = "DATABASE NAME=";
  const std::string prefix = param + "=";
  std::string result;
  try {
    for (const std::string& line : source(alias)) {
      // For "SERVER NAME" both spellings write to the same result, so whichever matching line
      // comes last wins.
      if (param == "SERVER NAME" && line.starts_with(kDatabaseName))
        result = utf8_prefix(std::string_view(line).substr(kDatabaseName.size()), 100);
      else if (line.starts_with(prefix))
        result = utf8_prefix(std::string_view(line).substr(prefix.size()), 100);
    }
  } catch (...) {
    // An unknown alias or a missing store is no error here: the location
    // simply stays empty.
  }
  return result;
}

}  // namespace quenmar
