#pragma once
// Connections through the client libraries' own C interfaces: Firebird's
// fbclient (isc_*) and the MySQL/MariaDB client (mysql_*), each loaded at run
// time from the path the library search found, with no link-time dependency
// and no Qt. The same code serves both editions; only the search differs.
#include "database/sql_link.hpp"

namespace quenmar {

// Loads a client library on the first open that names it (an empty
// client_library takes the platform's usual file name); each library is
// loaded once and kept. Every open returns a link of its own; a link serves
// one caller at a time.
SqlDriver& client_api_driver();

}  // namespace quenmar
