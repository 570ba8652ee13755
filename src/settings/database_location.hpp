#pragma once
// The host system's database location: SYS_INFO.INI's first line and the
// database aliases that stand for a location.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenmar {

class Reporter;

inline constexpr const char* kSysInfoFileName = "SYS_INFO.INI";

// The location text of SYS_INFO.INI's first line (Windows-1252 bytes): from
// the 15th character, at most 300, blanks and controls trimmed, a-z upper-cased.
std::string location_from_line(std::string_view first_line);

// True when the location names a database file (.GDB, .MDB or .FDB).
bool is_database_file(const std::string& location);

// Gives an alias's parameter lines; throws when the alias is unknown.
using AliasSource = std::function<std::vector<std::string>(const std::string& alias)>;

// The value of parameter `param` of alias `alias`: the last matching line,
// at most 100 characters; "SERVER NAME" also matches "DATABASE NAME=" lines.
// Empty names report a notice (without waiting) and give the empty text;
// lookup errors are swallowed.
std::string pegaParametroAlias(const std::string& alias, const std::string& param,
                               const AliasSource& source, Reporter* reporter);

}  // namespace quenmar
