#pragma once
// db-check: opens the two database connections as a session's module would,
// with the deployment's values, and says how each went.
#include <ostream>
#include <string>

namespace quenmar {

class Reporter;

// Loads servidor.cfg and SYS_INFO.INI from `dir` (trailing '/'), opens the
// Firebird connection (with the column test) and the MySQL connection, and
// writes one line for each to `out`:
//   "Firebird: conectado, Fiscal=S" (or N) | "Firebird: Erro: <message>"
//   "MySQL: conectado" | "MySQL: Erro: <message>"
// Notices (a missing client library, no SYS_INFO.INI) go to `notices`.
// Passwords never appear in either. Returns 0 when both opened, else 1.
int db_check(const std::string& dir, std::ostream& out, Reporter& notices);

}  // namespace quenmar
