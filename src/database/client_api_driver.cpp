/*
 * Runs SQL on Firebird and MySQL/MariaDB by calling their client libraries through function
 * pointers resolved at run time. The driver's open picks a library path by database kind, api_of
 * loads and binds that library or reuses the table it already has, and a link then holds the
 * connection and a reference to the table. Both links reduce a result to its first row, each value
 * being text or null, and turn library errors into DatabaseError. A Firebird statement runs in the
 * open transaction or in one made just for it, while MySQL transactions are ordinary SQL commands.
 */
#include "database/client_api_driver.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "database/client_library.hpp"
#include "platform/module.hpp"

namespace quenmar {
namespace {

// ---------------------------------------------------------------------------
// Firebird's C interface, as fbclient exports it.

using IscStatus = std::intptr_t;
// Handles are 32-bit numbers on 64-bit systems (both editions are 64-bit,
// where the calling convention is the one of the platform's C functions).
using IscHandle = unsigned int;
// The 32-bit IscHandle holds for 64-bit builds, so any other build stops here.
static_assert(sizeof(void*) == 8);

// The library reads and writes this struct directly, so field order, types and array sizes must
// match its own layout. The names are counted by their length fields, not ended by a zero.
struct XsqlVar {
  short sqltype;
  short sqlscale;
  short sqlsubtype;
  short sqllen;
  char* sqldata;
  short* sqlind;
  short sqlname_length;
  char sqlname[32];
  short relname_length;
  char relname[32];
  short ownname_length;
  char ownname[32];
  short aliasname_length;
  char aliasname[32];
};

// A header followed by sqln column entries: sqlvar is declared with one, and larger buffers extend
// past it. sqln is the room the caller offers, sqld the number of columns the statement has.
struct Xsqlda {
  short version;
  char sqldaid[8];
  int sqldabc;
  short sqln;
  short sqld;
  XsqlVar sqlvar[1];
};

constexpr short kSqldaVersion1 = 1;
// These type codes are even; the lowest bit of sqltype is a separate flag for a nullable column,
// so 449 is a nullable 448.
constexpr short kSqlVarying = 448;
constexpr short kSqlText = 452;
constexpr short kSqlBlob = 520;
constexpr short kSqlArray = 540;
constexpr unsigned short kDialect3 = 3;
// Drops the whole statement, not just its cursor.
constexpr unsigned short kDsqlDrop = 2;
// What fetch returns when there is no further row; it is not an error.
constexpr IscStatus kEndOfCursor = 100;
constexpr char kDpbVersion1 = 1;
constexpr char kDpbUserName = 28;
constexpr char kDpbPassword = 29;
constexpr char kDpbCharacterSet = 48;
constexpr char kDpbConnectTimeout = 57;

// Filled by position from kFirebirdNames, so a member added, removed or moved here needs the same
// change there.
struct FirebirdApi {
  IscStatus(*attach)(IscStatus*, short, const char*, IscHandle*, short,
                                         const char*);
  IscStatus(*detach)(IscStatus*, IscHandle*);
  IscStatus (*start)(IscStatus*, IscHandle*, short, ...);  // takes varargs
  IscStatus(*commit)(IscStatus*, IscHandle*);
  IscStatus(*rollback)(IscStatus*, IscHandle*);
  IscStatus(*allocate)(IscStatus*, IscHandle*, IscHandle*);
  IscStatus(*prepare)(IscStatus*, IscHandle*, IscHandle*, unsigned short,
                                          const char*, unsigned short, Xsqlda*);
  IscStatus(*describe)(IscStatus*, IscHandle*, unsigned short, Xsqlda*);
  IscStatus(*execute)(IscStatus*, IscHandle*, IscHandle*, unsigned short,
                                          const Xsqlda*);
  IscStatus(*fetch)(IscStatus*, IscHandle*, unsigned short, const Xsqlda*);
  IscStatus(*free_statement)(IscStatus*, IscHandle*, unsigned short);
  int(*interpret)(char*, unsigned int, const IscStatus**);
};

// ---------------------------------------------------------------------------
// The MySQL/MariaDB client's C interface.

// mysql_options' MYSQL_OPT_CONNECT_TIMEOUT, _READ_TIMEOUT and _WRITE_TIMEOUT
// (the same numbers in MySQL's and MariaDB's clients), in seconds.
constexpr std::pair<int, unsigned int> kMysqlTimeouts[] = {{0, 10}, {11, 60}, {12, 60}};

// Opaque to this code: handled only through pointers the library gives out.
struct Mysql;
struct MysqlResult;
// Every version's MYSQL_FIELD starts with the column's name.
struct MysqlField {
  char* name;
};

// Filled by position from kMysqlNames; both must keep the same order.
struct MysqlApi {
  Mysql*(*init)(Mysql*);
  int(*options)(Mysql*, int, const void*);
  Mysql*(*connect)(Mysql*, const char*, const char*, const char*, const char*,
                                       unsigned int, const char*, unsigned long);
  int(*set_character_set)(Mysql*, const char*);
  int(*query)(Mysql*, const char*, unsigned long);
  MysqlResult*(*store_result)(Mysql*);
  unsigned int(*field_count)(Mysql*);
  unsigned int(*num_fields)(MysqlResult*);
  MysqlField*(*field)(MysqlResult*, unsigned int);
  char**(*fetch_row)(MysqlResult*);
  unsigned long*(*lengths)(MysqlResult*);
  void(*free_result)(MysqlResult*);
  const char*(*error)(Mysql*);
  int(*ping)(Mysql*);
  void(*close)(Mysql*);
};

// Fills `api`'s members from `names`, in order; the first missing symbol
// names itself in the error.
template <class Api>
void bind(void* module, const std::string& path, const char* const* names, Api& api) {
  // Every member must be one pointer wide, since the struct is filled as an array of pointers.
  static_assert(sizeof(Api) % sizeof(void*) == 0);
  void* slots[sizeof(Api) / sizeof(void*)];
  for (std::size_t i = 0; i < std::size(slots); ++i) {
    slots[i] = module_symbol(module, names[i]);
    // Throws before `api` is touched, so a half-filled table never reaches a caller.
    if (!slots[i])
      throw DatabaseError("Biblioteca cliente " + path + " sem a função " + names[i] + ".");
  }
  // Copying the bytes turns data pointers into function pointers without a cast between the two
  // kinds.
  std::memcpy(static_cast<void*>(&api), slots, sizeof api);
}

constexpr const char* kFirebirdNames[] = {
    "isc_attach_database",     "isc_detach_database",  "isc_start_transaction",
    "isc_commit_transaction",  "isc_rollback_transaction", "isc_dsql_allocate_statement",
    "isc_dsql_prepare",        "isc_dsql_describe",    "isc_dsql_execute",
    "isc_dsql_fetch",          "isc_dsql_free_statement", "fb_interpret"};
// Compares the count only: 12 names of 8 bytes against a 96-byte struct. Two swapped names would
// still compile and call the wrong function.
static_assert(std::size(kFirebirdNames) * sizeof(void*) == sizeof(FirebirdApi));

constexpr const char* kMysqlNames[] = {
    "mysql_init",       "mysql_options",    "mysql_real_connect", "mysql_set_character_set", "mysql_real_query",
    "mysql_store_result", "mysql_field_count", "mysql_num_fields", "mysql_fetch_field_direct",
    "mysql_fetch_row",  "mysql_fetch_lengths", "mysql_free_result", "mysql_error",
    "mysql_ping",       "mysql_close"};
static_assert(std::size(kMysqlNames) * sizeof(void*) == sizeof(MysqlApi));

// The interfaces of the libraries loaded so far, by path; kept for the life
// of the process, as the libraries are.
template <class Api>
const Api& api_of(const std::string& path, const char* const* names) {
  // Each Api type has its own mutex and map. The lock is held while loading, so two callers naming
  // the same new path cannot both load it.
  static std::mutex mutex;
  static std::map<std::string, Api> loaded;
  std::lock_guard lock(mutex);
  if (const auto it = loaded.find(path); it != loaded.end()) return it->second;
  std::string error;
  void* module = load_module(path, error);
  if (!module)
    throw DatabaseError("Biblioteca cliente " + path + " não carregada: " + error);
  Api api{};
  bind(module, path, names, api);
  // Reached only when every symbol was found; a failed load or bind leaves no entry and the next
  // open tries again. Map nodes do not move, so the references held by links stay valid as other
  // paths are added.
  return loaded.emplace(path, api).first->second;
}

// ---------------------------------------------------------------------------

class FirebirdLink final : public SqlLink {
 public:
  // Builds the parameter block as a version byte followed by items of tag, one length byte and
  // value, then attaches. A user "ana" becomes 28, 3, 'a', 'n', 'a'.
  FirebirdLink(const FirebirdApi& api, const LinkOptions& o) : api_(api) {
    std::string dpb(1, kDpbVersion1);
    const auto add = [&dpb](char item, const std::string& value) {
      // The length has a single byte, so 255 is the longest value an item can carry.
      if (value.size() > 255) throw DatabaseError("Firebird: valor de conexão longo demais.");
      dpb += item;
      dpb += static_cast<char>(value.size());
      dpb += value;
    };
    add(kDpbUserName, o.user);
    add(kDpbPassword, o.password);
    add(kDpbCharacterSet, "UTF8");
    dpb += kDpbConnectTimeout;
    dpb += '\x04';
    // The explicit count of 4 is needed because the text would otherwise end at its first zero
    // byte.
    dpb.append("\x0a\x00\x00\x00", 4);  // 10 seconds, little-endian
    // attach takes the length as a signed short, whose largest value is 0x7fff.
    if (o.database.size() > 0x7fff) throw DatabaseError("Firebird: local do banco longo demais.");
    api_.attach(status_, static_cast<short>(o.database.size()), o.database.data(), &db_,
                static_cast<short>(dpb.size()), dpb.data());
    check("conexão");
  }

  ~FirebirdLink() override {
    // A local status vector: errors are ignored here, as a destructor must not throw. The rollback
    // comes first because Firebird refuses to detach while a transaction is active.
    IscStatus status[20] = {};
    if (tr_) api_.rollback(status, &tr_);
    if (db_) api_.detach(status, &db_);
  }

  DbRow first_row(const std::string& sql) override { return run(sql, true); }
  void execute(const std::string& sql) override { run(sql, false); }

  void begin() override {
    if (tr_) throw DatabaseError("Firebird: transação já aberta.");
    api_.start(status_, &tr_, 1, &db_, 0, nullptr);
    check("início da transação");
    // Set only after check, so a start that failed does not count as an open transaction.
    explicit_ = true;
  }
  void commit() override { end(true); }
  void rollback() override { end(false); }

  bool alive() override {
    try {
      // RDB$DATABASE holds exactly one row, which makes this a cheap round trip. It runs through
      // run like other statements, inside the open transaction if there is one.
      run("SELECT 1 FROM RDB$DATABASE", true);
      return true;
    } catch (const DatabaseError&) {
      return false;
    }
  }

 private:
  const FirebirdApi& api_;
  IscHandle db_{};
  IscHandle tr_{};
  bool explicit_ = false;  // a transaction begin() opened
  IscStatus status_[20] = {};

  // An error vector starts with 1 and a nonzero code; a zero code there means success, possibly
  // with warnings.
  bool failed() const { return status_[0] == 1 && status_[1] != 0; }

  // The status vector's messages, one per line; never the login.
  void check(const char* what) {
    if (!failed()) return;
    std::string text = std::string("Firebird (") + what + "): ";
    const IscStatus* cursor = status_;
    char line[512];
    bool first = true;
    // Each call moves the cursor to the next message and returns 0 when none is left; the messages
    // are joined with " - ".
    while (api_.interpret(line, sizeof line, &cursor) > 0) {
      if (!first) text += " - ";
      text += line;
      first = false;
    }
    throw DatabaseError(text);
  }

  // Ends only a transaction begin() opened. tr_ must be zero afterwards, because begin() refuses
  // to start and run() joins the old transaction while it is set.
  void end(bool commit) {
    if (!tr_ || !explicit_) throw DatabaseError("Firebird: nenhuma transação aberta.");
    explicit_ = false;
    if (commit)
      api_.commit(status_, &tr_);
    else
      api_.rollback(status_, &tr_);
    if (failed()) tr_ = {};
    check(commit ? "confirmação" : "desfazimento");
  }

  // A statement in the open transaction, or in one of its own.
  DbRow run(const std::string& sql, bool rows) {
    // prepare takes the length as an unsigned short, at most 0xffff bytes.
    if (sql.size() > 0xffff) throw DatabaseError("Firebird: comando longo demais.");
    // With no transaction open, this call starts one and must also end it; otherwise the caller's
    // transaction stays open, even after an error.
    const bool own = !tr_;
    if (own) {
      api_.start(status_, &tr_, 1, &db_, 0, nullptr);
      check("início da transação");
    }
    IscHandle stmt{};
    DbRow row;
    try {
      api_.allocate(status_, &db_, &stmt);
      check("comando");
      std::vector<char> da_bytes(sizeof(Xsqlda));
      auto* da = reinterpret_cast<Xsqlda*>(da_bytes.data());
      da->version = kSqldaVersion1;
      // Room for one column at first, enough for commands without a result and for single-column
      // queries.
      da->sqln = 1;
      api_.prepare(status_, &tr_, &stmt, static_cast<unsigned short>(sql.size()), sql.data(),
                   kDialect3, da);
      check("preparo");
      // prepare reported more columns than fit, so the descriptor is rebuilt and described again.
      // For 3 columns the buffer is one Xsqlda plus 2 more XsqlVar entries. The old `da` is dead
      // after the assign and must be taken anew.
      if (da->sqld > da->sqln) {
        const short n = da->sqld;
        da_bytes.assign(sizeof(Xsqlda) + (n - 1) * sizeof(XsqlVar), 0);
        da = reinterpret_cast<Xsqlda*>(da_bytes.data());
        da->version = kSqldaVersion1;
        da->sqln = n;
        api_.describe(status_, &stmt, kSqldaVersion1, da);
        check("descrição");
      }
      // Every column comes back as text: the server converts numbers and dates.
      std::vector<std::vector<char>> buffers(static_cast<std::size_t>(da->sqld));
      // Sized once before the loop: the descriptor keeps pointers into both vectors, so neither
      // may grow before the fetch.
      std::vector<short> nulls(buffers.size());
      for (std::size_t i = 0; i < buffers.size(); ++i) {
        XsqlVar& v = da->sqlvar[i];
        // Removes the nullable bit before comparing, so 453 is recognised as 452.
        const short type = static_cast<short>(v.sqltype & ~1);
        if (type == kSqlBlob || type == kSqlArray)
          throw DatabaseError("Firebird: coluna " + std::string(v.aliasname, v.aliasname_length) +
                              " de tipo não lido como texto.");
        // Text columns keep their declared byte width; other types get 64 bytes for their text
        // form.
        const short width = (type == kSqlText || type == kSqlVarying) ? v.sqllen : 64;
        // Asks for nullable varying text whatever the column's type, so a null can be reported
        // through sqlind.
        v.sqltype = kSqlVarying | 1;
        v.sqllen = width;
        // Varying text starts with a 2-byte length: a column of 20 bytes needs 22.
        buffers[i].assign(static_cast<std::size_t>(width) + 2, 0);
        v.sqldata = buffers[i].data();
        v.sqlind = &nulls[i];
      }
      api_.execute(status_, &tr_, &stmt, kSqldaVersion1, nullptr);
      check("execução");
      if (rows && da->sqld > 0) {
        const IscStatus fetched = api_.fetch(status_, &stmt, kSqldaVersion1, da);
        // No row is a normal outcome and returns an empty DbRow; other results pass through check.
        if (fetched != kEndOfCursor) {
          check("leitura");
          for (std::size_t i = 0; i < buffers.size(); ++i) {
            const XsqlVar& v = da->sqlvar[i];
            std::string name(v.aliasname, static_cast<std::size_t>(v.aliasname_length));
            // A negative indicator means null, and the buffer's content is then meaningless.
            if (nulls[i] < 0) {
              row.emplace_back(std::move(name), std::nullopt);
            } else {
              unsigned short length = 0;
              // Reads the length prefix by copying, since a char buffer need not be aligned for a
              // short; the text follows at offset 2.
              std::memcpy(&length, buffers[i].data(), 2);
              row.emplace_back(std::move(name), std::string(buffers[i].data() + 2, length));
            }
          }
        }
      }
      IscStatus ignored[20] = {};
      api_.free_statement(ignored, &stmt, kDsqlDrop);
      // Cleared so that the catch block does not free the statement a second time if the commit
      // below fails.
      stmt = {};
      if (own) {
        api_.commit(status_, &tr_);
        if (failed()) tr_ = {};
        check("confirmação");
      }
    } catch (...) {
      // A separate vector for the cleanup calls, whose own failures must not replace the exception
      // being passed on.
      IscStatus ignored[20] = {};
      if (stmt) api_.free_statement(ignored, &stmt, kDsqlDrop);
      if (own && tr_) api_.rollback(ignored, &tr_);
      if (own) tr_ = {};
      throw;
    }
    return row;
  }
};

class MysqlLink final : public SqlLink {
 public:
  // Timeouts have to be set between init and connect to apply to the connection attempt itself.
  MysqlLink(const MysqlApi& api, const LinkOptions& o) : api_(api) {
    mysql_ = api_.init(nullptr);
    if (!mysql_) throw DatabaseError("MySQL: sem memória para a conexão.");
    // A server that stops answering fails the operation (and recovery
    // begins) instead of holding the session's thread.
    for (const auto& [option, seconds] : kMysqlTimeouts) api_.options(mysql_, option, &seconds);
    if (!api_.connect(mysql_, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                      o.database.c_str(), static_cast<unsigned int>(o.port), nullptr, 0)) {
      // The message belongs to the handle, so it is copied before close. A constructor that throws
      // never reaches the destructor, hence the close here.
      const std::string text = std::string("MySQL (conexão): ") + api_.error(mysql_);
      api_.close(mysql_);
      throw DatabaseError(text);
    }
    if (api_.set_character_set(mysql_, "utf8mb4") != 0) fail("conjunto de caracteres");
  }
  ~MysqlLink() override { api_.close(mysql_); }

  DbRow first_row(const std::string& sql) override {
    query(sql);
    DbRow row;
    // Takes the whole result from the server, even though one row is used; the connection accepts
    // no further command while a result is pending.
    MysqlResult* result = api_.store_result(mysql_);
    if (!result) {
      // A null result is normal for a command that returns no columns; a nonzero field count means
      // there was a result that could not be read.
      if (api_.field_count(mysql_) != 0) fail("leitura");
      return row;
    }
    const unsigned int n = api_.num_fields(result);
    if (char** values = api_.fetch_row(result)) {
      // The lengths belong to the row just fetched and let values contain zero bytes.
      const unsigned long* lengths = api_.lengths(result);
      for (unsigned int i = 0; i < n; ++i) {
        std::string name = api_.field(result, i)->name;
        if (values[i])
          row.emplace_back(std::move(name), std::string(values[i], lengths[i]));
        else
          row.emplace_back(std::move(name), std::nullopt);
      }
    }
    api_.free_result(result);
    return row;
  }

  void execute(const std::string& sql) override {
    query(sql);
    // A result nobody asked for must still be taken and released, or the next command would be
    // refused as out of sequence.
    if (MysqlResult* result = api_.store_result(mysql_)) api_.free_result(result);
  }
  void begin() override { execute("START TRANSACTION"); }
  void commit() override { execute("COMMIT"); }
  void rollback() override { execute("ROLLBACK"); }
  bool alive() override { return api_.ping(mysql_) == 0; }

 private:
  const MysqlApi& api_;
  Mysql* mysql_ = nullptr;

  [[noreturn]] void fail(const char* what) {
    throw DatabaseError(std::string("MySQL (") + what + "): " + api_.error(mysql_));
  }
  void query(const std::string& sql) {
    // Passes the length explicitly, so the text is not cut at a zero byte.
    if (api_.query(mysql_, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
      fail("comando");
  }
};

class ClientApiDriver final : public SqlDriver {
 public:
  std::unique_ptr<SqlLink> open(const LinkOptions& options) override {
    if (options.kind == DatabaseKind::firebird) {
      // An empty client_library gives a bare file name, leaving the place to the system's own
      // library search.
      const std::string path =
          options.client_library.empty() ? kFirebirdClientName : options.client_library;
      return std::make_unique<FirebirdLink>(api_of<FirebirdApi>(path, kFirebirdNames), options);
    }
    const std::string path = options.client_library.empty() ? kMysqlClientName : options.client_library;
    return std::make_unique<MysqlLink>(api_of<MysqlApi>(path, kMysqlNames), options);
  }
};

}  // namespace

SqlDriver& client_api_driver() {
  // Created at the first call and shared by all callers; it has no data members, so concurrent
  // opens share only what api_of locks.
  static ClientApiDriver driver;
  return driver;
}

SqlDriver& default_sql_driver() {
  return client_api_driver();
}

}  // namespace quenmar
