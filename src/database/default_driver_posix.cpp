// The Linux edition opens connections through Qt SQL, in the module loaded on
// the first open; the client libraries' C interfaces serve whoever asks for
// them (client_api_driver).
#include "database/sql_link.hpp"

namespace quenmar {

SqlDriver& default_sql_driver() {
  return qt_sql_driver();
}

}  // namespace quenmar
