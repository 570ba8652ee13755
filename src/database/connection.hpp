#pragma once
// A database connection as the server module defines it: parameter lines,
// events around connecting and committing, nested transactions, and the
// recovery of a lost connection. Opening goes through an SqlDriver.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/sql_link.hpp"

namespace quenmar {

// A connection's parameter lines, "Name=value", in a fixed order.
class ConnectionParams {
 public:
  ConnectionParams() = default;
  ConnectionParams(std::initializer_list<std::string> lines) : lines_(lines) {}

  std::size_t size() const { return lines_.size(); }
  const std::string& operator[](std::size_t index) const { return lines_.at(index); }
  const std::vector<std::string>& lines() const { return lines_; }
  // Replaces the line at `index` (adding empty lines up to it when missing).
  void set(std::size_t index, std::string line);
  // The value of the first line called `name` (letter case ignored), or "".
  std::string value(std::string_view name) const;

 private:
  std::vector<std::string> lines_;
};

// The client library a driver loads (VendorLib: a path, or "" for the
// driver's own choice).
struct DriverLink {
  std::string VendorLib;
};

// What a recovery event answers for a lost connection.
enum class RecoveryAction { faDefault, faFail, faRetry, faCloseAbort, faOfflineAbort };

inline constexpr std::chrono::milliseconds kRecoveryLimit{30000};

class DbConnection {
 public:
  using Event = std::function<void(DbConnection& Sender)>;
  // AInitiator: the name of the component whose operation failed.
  using RecoverEvent =
      std::function<void(DbConnection& ASender, const std::string& AInitiator,
                         const DatabaseError& AException, RecoveryAction& AAction)>;

  // `name`: the component's name, for messages; `link`: its driver link.
  DbConnection(const char* name, const DriverLink& link, ConnectionParams params)
      : Params(std::move(params)), name_(name), link_(link) {}
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  ConnectionParams Params;
  Event BeforeConnect;
  Event AfterConnect;
  Event AfterCommit;
  RecoverEvent OnRecover;

  const char* name() const { return name_; }
  // null: default_sql_driver(). Set before opening.
  void set_driver(SqlDriver* driver) { driver_ = driver; }
  // How long a lost connection is tried again before the operation fails.
  void set_recovery_limit(std::chrono::milliseconds limit) { recovery_limit_ = limit; }

  // BeforeConnect, connect with the parameter lines, AfterConnect. Does
  // nothing when connected. Throws DatabaseError; an error of AfterConnect
  // reaches the caller with the connection left open.
  void Open();
  void Close();
  bool Connected() const { return link_open_ != nullptr; }

  // Nested transactions: the outer one on the server, inner ones as
  // savepoints. AfterCommit runs after every successful Commit.
  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const { return depth_ > 0; }

  // Statements, opening the connection first when it is closed. A lost
  // connection goes to OnRecover; `initiator` names the component.
  DbRow first_row(const std::string& initiator, const std::string& sql);
  void execute(const std::string& initiator, const std::string& sql);

 private:
  LinkOptions options_from_params() const;
  SqlDriver& driver() const;
  // Runs `op` on the link; a lost connection is answered as OnRecover says.
  template <class Op>
  auto guarded(const std::string& initiator, Op op);
  template <class Op>
  auto recover(const std::string& initiator, const DatabaseError& lost, Op op);

  const char* name_;
  const DriverLink& link_;
  SqlDriver* driver_ = nullptr;
  std::chrono::milliseconds recovery_limit_ = kRecoveryLimit;
  std::unique_ptr<LinkOptions> options_;  // as opened, for re-establishing (made on the first open)
  std::unique_ptr<SqlLink> link_open_;
  int depth_ = 0;  // transaction nesting
};

// A statement on a connection: SQL lines, opened to read its first row.
class DbQuery {
 public:
  DbQuery(const char* name, DbConnection* connection) : name_(name), connection_(connection) {}

  std::vector<std::string> SQL;  // lines, joined with line feeds when sent
  DbConnection* connection() const { return connection_; }

  // Runs the SQL and keeps its first row. Throws DatabaseError.
  void Open();
  void Close() { row_.clear(), active_ = false; }
  bool Active() const { return active_; }
  std::string text() const;
  // The integer value of column `name` of the row (letter case ignored).
  // Throws DatabaseError when the column is missing, NULL or not a number.
  long long FieldAsInteger(std::string_view name) const;

 private:
  const char* name_;
  DbConnection* connection_;
  DbRow row_;
  bool active_ = false;
};

}  // namespace quenmar
