// The Qt SQL driver as the core sees it: libquenmar_sql.so, loaded when the
// first connection opens.
#include <mutex>

#include "database/sql_link.hpp"
#include "database/sql_module_abi.hpp"
#include "platform/module.hpp"
#include "platform/paths.hpp"

namespace quenmar {
namespace {

// The module reports failure by returning 0 and filling `error`; here that becomes the exception
// which callers of SqlDriver and SqlLink expect.
[[noreturn]] void fail(const QuenmarSqlError& error) {
  throw DatabaseError(error.message);
}

// One open connection, known to the module only by its id. The reference to the function table
// stays valid because the module is not unloaded.
class ModuleLink final : public SqlLink {
 public:
  ModuleLink(const QuenmarSqlApi& api, unsigned long long id) : api_(api), id_(id) {}
  ~ModuleLink() override { api_.close(id_); }

  DbRow first_row(const std::string& sql) override {
    DbRow row;
    QuenmarSqlError error{};
    // Captures nothing, so it converts to the C callback; the row travels through `context`. Name
    // and value are copied because the module's strings last only for the call, and a null value
    // becomes nullopt, which keeps NULL apart from "".
    const auto add = [](void* context, const char* name, const char* value) {
      auto& r = *static_cast<DbRow*>(context);
      r.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    };
    // A statement without rows still succeeds and gives an empty row.
    if (!api_.first_row(id_, sql.c_str(), add, &row, &error)) fail(error);
    return row;
  }

  void execute(const std::string& sql) override {
    QuenmarSqlError error{};
    if (!api_.execute(id_, sql.c_str(), &error)) fail(error);
  }

  void begin() override { transaction(QUENMAR_SQL_BEGIN); }
  void commit() override { transaction(QUENMAR_SQL_COMMIT); }
  void rollback() override { transaction(QUENMAR_SQL_ROLLBACK); }
  bool alive() override { return api_.alive(id_) != 0; }

 private:
  void transaction(int operation) {
    QuenmarSqlError error{};
    if (!api_.transaction(id_, operation, &error)) fail(error);
  }

  const QuenmarSqlApi& api_;
  unsigned long long id_;
};

class ModuleDriver final : public SqlDriver {
 public:
  std::unique_ptr<SqlLink> open(const LinkOptions& options) override {
    const QuenmarSqlApi& api = load();
    // Borrows the strings of `options`, which is enough because the module finishes with them
    // before open returns.
    const QuenmarSqlOptions c{
        options.kind == DatabaseKind::firebird ? QUENMAR_SQL_FIREBIRD : QUENMAR_SQL_MYSQL,
        options.host.c_str(),
        options.port,
        options.database.c_str(),
        options.user.c_str(),
        options.password.c_str(),
        options.client_library.c_str()};
    unsigned long long id = 0;
    QuenmarSqlError error{};
    if (!api.open(&c, &id, &error)) fail(error);
    return std::make_unique<ModuleLink>(api, id);
  }

  // Ends all the module's connections. A ModuleLink destroyed later is harmless, since the module
  // ignores an id it no longer knows. When nothing was loaded there is nothing to stop.
  void release() {
    std::lock_guard lock(mutex_);
    if (!api_ || released_) return;
    released_ = true;
    api_->shutdown();
  }

 private:
  // The module stays loaded for the life of the process: Qt cannot be
  // unloaded safely.
  const QuenmarSqlApi& load() {
    // Held during the whole load, so that two first opens at once load the module a single time.
    std::lock_guard lock(mutex_);
    // Tested before api_, which stays set after release().
    if (released_) throw DatabaseError("Conexões de banco de dados já encerradas neste processo");
    if (api_) return *api_;
    const std::string path = executable_dir() + QUENMAR_SQL_MODULE_NAME;
    std::string why;
    void* handle = load_module(path, why);
    if (!handle)
      throw DatabaseError("Módulo de banco de dados indisponível (" + path + "): " + why);
    const auto entry =
        reinterpret_cast<quenmar_sql_api_fn>(module_symbol(handle, QUENMAR_SQL_API_SYMBOL));
    const QuenmarSqlApi* api = entry ? entry() : nullptr;
    if (!api || api->version != QUENMAR_SQL_API_VERSION)
      throw DatabaseError("Módulo de banco de dados inválido (" + path + ")");
    // Stored only after the version matched; after a failure it stays null and the next open tries
    // again.
    api_ = api;
    return *api_;
  }

  std::mutex mutex_;
  const QuenmarSqlApi* api_ = nullptr;
  bool released_ = false;
};

ModuleDriver& module_driver() {
  static ModuleDriver driver;
  return driver;
}

}  // namespace

SqlDriver& qt_sql_driver() {
  return module_driver();
}

void release_qt_sql_driver() {
  module_driver().release();
}

}  // namespace quenmar
