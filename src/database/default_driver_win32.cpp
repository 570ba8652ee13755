// The Windows edition has no Qt: connections open through the client
// libraries' own C interfaces.
#include "database/client_api_driver.hpp"
#include "database/sql_link.hpp"

namespace quenmar {

SqlDriver& default_sql_driver() {
  return client_api_driver();
}

}  // namespace quenmar
