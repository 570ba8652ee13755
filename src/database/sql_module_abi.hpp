#pragma once
// The C interface between the core and the Qt SQL module (libquenmar_sql.so),
// which the core loads when the first connection opens, so that a process
// that never opens one never loads Qt or a database client library.
// Every call may come from any thread; the module runs them one at a time on
// its own thread, where all its Qt SQL objects live.
#include <cstddef>

extern "C" {

enum { QUENMAR_SQL_FIREBIRD = 1, QUENMAR_SQL_MYSQL = 2 };
enum { QUENMAR_SQL_BEGIN = 0, QUENMAR_SQL_COMMIT = 1, QUENMAR_SQL_ROLLBACK = 2 };

struct QuenmarSqlOptions {
  int kind;              // QUENMAR_SQL_FIREBIRD or QUENMAR_SQL_MYSQL
  const char* host;      // MySQL server ("" for Firebird)
  int port;              // MySQL port
  const char* database;  // Firebird location or MySQL database name
  const char* user;
  const char* password;
  const char* client_library;  // loaded before the driver; "" lets the driver choose
};

// A failure's message: UTF-8, NUL-terminated, truncated to fit.
struct QuenmarSqlError {
  char message[1024];
};

// Receives one column of a row; `value` is null for SQL NULL.
typedef void (*quenmar_sql_column_fn)(void* context, const char* name, const char* value);

// The module's entry points. Those returning int give 1 on success and 0 on
// failure, with the message in `error`.
struct QuenmarSqlApi {
  int version;  // QUENMAR_SQL_API_VERSION
  int (*open)(const QuenmarSqlOptions* options, unsigned long long* id, QuenmarSqlError* error);
  int (*first_row)(unsigned long long id, const char* sql, quenmar_sql_column_fn column,
                   void* context, QuenmarSqlError* error);
  int (*execute)(unsigned long long id, const char* sql, QuenmarSqlError* error);
  int (*transaction)(unsigned long long id, int operation, QuenmarSqlError* error);
  // 1 when the server still answers on the connection.
  int (*alive)(unsigned long long id);
  void (*close)(unsigned long long id);
  // Closes every connection and stops the client libraries' own threads;
  // for a program about to exit (no connection opens after it).
  void (*shutdown)(void);
};

typedef const QuenmarSqlApi* (*quenmar_sql_api_fn)(void);
}

#define QUENMAR_SQL_API_SYMBOL "quenmar_sql_api"
#define QUENMAR_SQL_API_VERSION 2
