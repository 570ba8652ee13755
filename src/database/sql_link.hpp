#pragma once
// What opens database connections and runs statements on them. Both editions
// open them through the client libraries' own C interfaces
// (client_api_driver); tests may hand in another driver.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quenmar {

enum class DatabaseKind { firebird, mysql };

// Everything needed to open one connection.
struct LinkOptions {
  DatabaseKind kind = DatabaseKind::firebird;
  std::string host;  // MySQL server; empty for Firebird, whose location names it
  int port = 0;      // MySQL port
  // Firebird: the location ("host:/path", "host/port:/path", an alias or a
  // file); MySQL: the database name.
  std::string database;
  std::string user;
  std::string password;
  std::string client_library;  // loaded before the driver; empty: the driver's own
};

// A failed database operation, with the driver's or our message. Messages
// never carry a password.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One row of a result: column names with their values as text (nullopt: NULL).
using DbRow = std::vector<std::pair<std::string, std::optional<std::string>>>;

// An open connection; closed when destroyed. One caller at a time.
class SqlLink {
 public:
  virtual ~SqlLink() = default;
  // Runs a statement that gives rows and returns the first (empty when none).
  virtual DbRow first_row(const std::string& sql) = 0;
  // Runs a statement that gives no rows.
  virtual void execute(const std::string& sql) = 0;
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // True while the server still answers on this connection.
  virtual bool alive() = 0;
};

class SqlDriver {
 public:
  virtual ~SqlDriver() = default;
  // Throws DatabaseError when the connection cannot be opened.
  virtual std::unique_ptr<SqlLink> open(const LinkOptions& options) = 0;
};

// The driver for connections whose setup names none: the client libraries'
// C interfaces (client_api_driver), on both editions.
SqlDriver& default_sql_driver();

}  // namespace quenmar
