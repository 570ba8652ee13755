/*
 * Keeps a database connection usable for callers that send SQL text, building its link options
 * from name=value parameters. Statements and transaction steps go through guarded, which opens the
 * link on demand and, after a database error, asks the link whether the server still answers. If
 * it does not, recover lets the OnRecover handler choose between giving up and reconnecting within
 * a time limit. depth_ counts nested transactions, the outermost being real and the inner ones
 * savepoints, and returns to zero when a link is opened, closed or replaced. A query keeps only
 * the first row and converts fields from it.
 */
#include "database/connection.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "settings/deployment.hpp"
#include "settings/settings_text.hpp"

namespace quenmar {
namespace {

using Clock = std::chrono::steady_clock;

// "30 s", "1,5 s": the limit as the messages give it.
std::string seconds_text(std::chrono::milliseconds limit) {
  // 1500 ms becomes "1,500" and then "1,5 s". Whole seconds return early, so the trimming of zeros
  // always meets another digit before the comma.
  const long long ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld,%03lld", ms / 1000, ms % 1000);
  std::string text = buf;
  while (text.back() == '0') text.pop_back();
  return text + " s";
}

}  // namespace

void ConnectionParams::set(std::size_t index, std::string line) {
  // Skipped positions become empty lines, which value() ignores for lack of '='.
  if (lines_.size() <= index) lines_.resize(index + 1);
  lines_[index] = std::move(line);
}

std::string ConnectionParams::value(std::string_view name) const {
  const std::string wanted = ascii_upper(name);
  for (const auto& line : lines_) {
    // Splits at the first '=', so a value may contain more of them. Names compare without case,
    // the first match wins, and a missing name looks the same as an empty value.
    const auto eq = line.find('=');
    if (eq != std::string::npos && ascii_upper(std::string_view(line).substr(0, eq)) == wanted)
      return line.substr(eq + 1);
  }
  return {};
}

SqlDriver& DbConnection::driver() const {
  return driver_ ? *driver_ : default_sql_driver();
}

LinkOptions DbConnection::options_from_params() const {
  LinkOptions options;
  const std::string id = ascii_upper(Params.value("DriverID"));
  if (id == "FB")
    options.kind = DatabaseKind::firebird;
  else if (id == "MYSQL")
    options.kind = DatabaseKind::mysql;
  else
    throw DatabaseError(std::string(name_) + ": DriverID desconhecido \"" +
                        Params.value("DriverID") + "\"");
  options.database = Params.value("Database");
  options.user = Params.value("User_Name");
  options.password = Params.value("Password");
  options.client_library = link_.VendorLib;
  if (options.kind == DatabaseKind::mysql) {
    MysqlServer server;
    try {
      server = parse_mysql_server(Params.value("Server"));
    } catch (const std::invalid_argument& e) {
      // Turned into DatabaseError so that callers handle one kind of failure.
      throw DatabaseError(e.what());
    }
    if (server.host.empty())
      throw DatabaseError("Servidor MySQL não definido ([mysql] server em implantacao.ini).");
    options.host = server.host;
    options.port = server.port;
  } else if (options.database.empty()) {
    throw DatabaseError(
        "Local da base Firebird não definido (SYS_INFO.INI ou [firebird] database em "
        "implantacao.ini).");
  }
  return options;
}

void DbConnection::Open() {
  if (Connected()) return;
  // Runs before the parameters are read, so the handler can still fill them in.
  if (BeforeConnect) BeforeConnect(*this);
  auto options = std::make_unique<LinkOptions>(options_from_params());
  link_open_ = driver().open(*options);
  // Stored only after the open succeeded; recover reconnects with these and does not read Params
  // again.
  options_ = std::move(options);
  depth_ = 0;
  if (AfterConnect) AfterConnect(*this);
}

void DbConnection::Close() {
  link_open_.reset();
  depth_ = 0;
}

// `op` may run more than once, on different links, so it must hold no state from an earlier
// attempt.
template <class Op>
auto DbConnection::guarded(const std::string& initiator, Op op) {
  if (!Connected()) Open();
  try {
    return op(*link_open_);
  } catch (const DatabaseError& e) {
    // An error of the statement itself leaves the server answering.
    if (link_open_->alive()) throw;
    return recover(initiator, e, op);
  }
}

template <class Op>
auto DbConnection::recover(const std::string& initiator, const DatabaseError& lost, Op op) {
  RecoveryAction action = RecoveryAction::faDefault;
  if (OnRecover) OnRecover(*this, initiator, lost, action);
  if (action == RecoveryAction::faCloseAbort || action == RecoveryAction::faOfflineAbort) Close();
  // Without a handler the action stays faDefault, so the original error is passed on and nothing
  // is retried.
  if (action != RecoveryAction::faRetry) throw lost;

  // Re-established with the parameters it was opened with, with back-off,
  // until the limit: an endless retry would hold the caller for ever.
  const bool had_transaction = depth_ > 0;
  const auto deadline = Clock::now() + recovery_limit_;
  auto pause = std::chrono::milliseconds(100);
  std::string last = lost.what();
  const auto wait_or_give_up = [&] {
    // Gives up when the next pause would reach the deadline. With a limit of 1 s and instant
    // failures it waits 100, 200 and 400 ms, then stops at about 0.7 s because 800 ms more would
    // pass it.
    if (Clock::now() + pause >= deadline) {
      link_open_.reset();
      throw DatabaseError(std::string(name_) +
                          ": conexão com o banco de dados perdida e não restabelecida em " +
                          seconds_text(recovery_limit_) + " (" + last + ")");
    }
    std::this_thread::sleep_for(pause);
    // Doubles up to 2 s: 100, 200, 400, 800, 1600, 2000.
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
  };
  for (;;) {
    link_open_.reset();
    depth_ = 0;
    try {
      link_open_ = driver().open(*options_);
    } catch (const DatabaseError& e) {
      last = e.what();
      wait_or_give_up();
      continue;
    }
    // The server dropped the open transaction with the connection: repeating
    // only the failed statement would commit part of it.
    if (had_transaction)
      throw DatabaseError(std::string(name_) +
                          ": conexão restabelecida, mas a transação em andamento foi perdida (" +
                          lost.what() + ")");
    try {
      return op(*link_open_);
    } catch (const DatabaseError& e) {
      // An answering server means the statement itself is at fault, so retrying would not help;
      // otherwise the new link was lost too and the loop goes on.
      if (link_open_->alive()) throw;
      last = e.what();
    }
    wait_or_give_up();
  }
}

DbRow DbConnection::first_row(const std::string& initiator, const std::string& sql) {
  return guarded(initiator, [&](SqlLink& l) { return l.first_row(sql); });
}

void DbConnection::execute(const std::string& initiator, const std::string& sql) {
  guarded(initiator, [&](SqlLink& l) { l.execute(sql); });
}

// The first level begins a real transaction; a second call, at depth 1, sets QUENMAR_SP1.
void DbConnection::StartTransaction() {
  const int depth = depth_;
  guarded(name_, [&](SqlLink& l) {
    if (depth == 0)
      l.begin();
    else
      l.execute("SAVEPOINT QUENMAR_SP" + std::to_string(depth));
  });
  // Reached only if the command succeeded, so a failed start adds no level.
  ++depth_;
}

void DbConnection::Commit() {
  if (depth_ == 0) throw DatabaseError(std::string(name_) + ": nenhuma transação aberta");
  const int depth = depth_;
  guarded(name_, [&](SqlLink& l) {
    if (depth == 1)
      l.commit();
    else
      l.execute("RELEASE SAVEPOINT QUENMAR_SP" + std::to_string(depth - 1));
  });
  --depth_;
  // Called for inner levels too, not just for the real commit.
  if (AfterCommit) AfterCommit(*this);
}

void DbConnection::Rollback() {
  if (depth_ == 0) throw DatabaseError(std::string(name_) + ": nenhuma transação aberta");
  const int depth = depth_;
  guarded(name_, [&](SqlLink& l) {
    if (depth == 1)
      l.rollback();
    else
      l.execute("ROLLBACK TO SAVEPOINT QUENMAR_SP" + std::to_string(depth - 1));
  });
  --depth_;
}

std::string DbQuery::text() const {
  std::string text;
  for (std::size_t i = 0; i < SQL.size(); ++i) {
    if (i) text += '\n';
    text += SQL[i];
  }
  return text;
}

void DbQuery::Open() {
  if (!connection_) throw DatabaseError(std::string(name_) + ": sem conexão");
  // A query without rows succeeds and leaves row_ empty; reading a field then reports it as not
  // found.
  row_ = connection_->first_row(name_, text());
  active_ = true;
}

long long DbQuery::FieldAsInteger(std::string_view name) const {
  const std::string wanted = ascii_upper(name);
  for (const auto& [column, value] : row_) {
    if (ascii_upper(column) != wanted) continue;
    if (!value) throw DatabaseError(std::string(name_) + ": campo " + column + " nulo");
    try {
      std::size_t used = 0;
      const long long n = std::stoll(*value, &used);
      // The whole text must be consumed: "12" gives 12, but "12.5" stops after 2 characters and
      // falls through to the error, as do values out of range.
      if (used == value->size()) return n;
    } catch (const std::exception&) {
    }
    throw DatabaseError(std::string(name_) + ": campo " + column + " não é um número inteiro");
  }
  throw DatabaseError(std::string(name_) + ": campo " + std::string(name) + " não encontrado");
}

}  // namespace quenmar
