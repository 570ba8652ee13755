// The database module's entry points: connections opened with Qt SQL (QIBASE
// for Firebird, QMYSQL for MySQL and MariaDB), all on one thread of the
// module's own, since a Qt connection may only be used by the thread that
// made it.
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <link.h>

#include "database/sql_module_abi.hpp"

namespace {

// Runs tasks one at a time on its thread. Never destroyed: the thread idles
// until the process ends, so nothing of Qt is torn down from another thread.
class Worker {
 public:
  Worker() {
    std::thread([this] { loop(); }).detach();
  }

  // Runs `task` on the worker and waits for it.
  void run(const std::function<void()>& task) {
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back([&] {
        task();
        std::lock_guard l(done_mutex);
        done = true;
        done_cv.notify_one();
      });
    }
    cv_.notify_one();
    std::unique_lock l(done_mutex);
    done_cv.wait(l, [&] { return done; });
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

Worker& worker() {
  static Worker* w = new Worker;
  return *w;
}

// What only the worker thread touches.
struct State {
  unsigned long long next_id = 1;
  std::map<unsigned long long, QString> names;  // connection id -> Qt connection name
  std::map<unsigned long long, int> kinds;      // connection id -> QUENMAR_SQL_*
  std::map<int, std::string> client_in_use;     // kind -> real path of its client library
};

State& state() {
  static State* s = new State;
  return *s;
}

void set_error(QuenmarSqlError* error, const std::string& message) {
  if (!error) return;
  const std::size_t n = std::min(message.size(), sizeof error->message - 1);
  std::memcpy(error->message, message.data(), n);
  error->message[n] = '\0';
}

std::string text_of(const QSqlError& e) {
  QString t = e.databaseText().trimmed();
  if (t.isEmpty()) t = e.driverText().trimmed();
  if (t.isEmpty()) t = e.text().trimmed();
  return t.toStdString();
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::string file_name(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// The file names of a kind's client libraries.
bool is_client_library(int kind, const std::string& base) {
  if (kind == QUENMAR_SQL_FIREBIRD)
    return base.rfind("libfbclient.", 0) == 0 || base.rfind("libgds.", 0) == 0;
  return base.rfind("libmariadb.", 0) == 0 || base.rfind("libmysqlclient.", 0) == 0;
}

// The real paths of the kind's client libraries loaded in the process.
std::set<std::string> loaded_clients(int kind) {
  struct Scan {
    int kind;
    std::set<std::string> found;
  } scan{kind, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& s = *static_cast<Scan*>(data);
        if (!info->dlpi_name || !*info->dlpi_name) return 0;
        // By the name it was loaded as, or by the file a link leads to.
        const std::string path = real_path(info->dlpi_name);
        if (is_client_library(s.kind, file_name(info->dlpi_name)) ||
            is_client_library(s.kind, file_name(path)))
          s.found.insert(path);
        return 0;
      },
      &scan);
  return scan.found;
}

const char* driver_name(int kind) {
  return kind == QUENMAR_SQL_FIREBIRD ? "QIBASE" : "QMYSQL";
}
const char* driver_package(int kind) {
  return kind == QUENMAR_SQL_FIREBIRD ? "libqt6sql6-ibase" : "libqt6sql6-mysql";
}

// Before the driver loads: loads the client library the search found, unless
// the process already uses one, which must then be that one. Returns "" or
// the reason it cannot be used.
std::string prepare_client(int kind, const std::string& wanted_path) {
  State& s = state();
  const std::string wanted = wanted_path.empty() ? std::string() : real_path(wanted_path);
  const auto in_use = s.client_in_use.find(kind);
  if (in_use != s.client_in_use.end()) {
    if (!wanted.empty() && wanted != in_use->second)
      return "A biblioteca cliente " + in_use->second + " já está em uso neste processo; " +
             wanted_path + " não pode ser carregada junto.";
    return {};
  }
  // Loaded first, so that the driver's own dependency (libfbclient.so.2,
  // libmariadb.so.3) is this file when the names agree.
  if (!wanted.empty() && !::dlopen(wanted_path.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
    const char* why = ::dlerror();
    return "Não foi possível carregar a biblioteca cliente " + wanted_path + ": " +
           (why ? why : "");
  }
  return {};
}

// After the driver loaded: the kind's client library in the process must be
// the one found, or the driver would use another; records the one in use.
// Returns "" or the reason.
std::string check_client(int kind, const std::string& wanted_path) {
  State& s = state();
  const std::set<std::string> loaded = loaded_clients(kind);
  if (!wanted_path.empty()) {
    const std::string wanted = real_path(wanted_path);
    if (loaded.size() > 1 || (loaded.size() == 1 && *loaded.begin() != wanted)) {
      std::string others;
      for (const auto& p : loaded)
        if (p != wanted) others += (others.empty() ? "" : ", ") + p;
      return std::string("O driver ") + driver_name(kind) + " usa a biblioteca cliente " + others +
             ", não a encontrada (" + wanted_path + ").";
    }
    s.client_in_use[kind] = wanted;
  } else if (loaded.size() == 1) {
    s.client_in_use[kind] = *loaded.begin();
  }
  return {};
}

int do_open(const QuenmarSqlOptions* options, unsigned long long* id, QuenmarSqlError* error) {
  const int kind = options->kind;
  if (kind != QUENMAR_SQL_FIREBIRD && kind != QUENMAR_SQL_MYSQL) {
    set_error(error, "Tipo de banco de dados desconhecido");
    return 0;
  }
  const std::string client = options->client_library ? options->client_library : "";
  if (std::string why = prepare_client(kind, client); !why.empty()) {
    set_error(error, why);
    return 0;
  }
  if (!QSqlDatabase::isDriverAvailable(driver_name(kind))) {
    set_error(error, std::string("Driver ") + driver_name(kind) + " do Qt não instalado (pacote " +
                         driver_package(kind) + ").");
    return 0;
  }
  State& s = state();
  const unsigned long long n = s.next_id++;
  const QString name = QStringLiteral("quenmar-%1").arg(n);
  std::string failure;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(driver_name(kind), name);
    if (!db.isValid()) {
      failure = std::string("Driver ") + driver_name(kind) + " do Qt não pôde ser carregado (" +
                text_of(db.lastError()) + ").";
    } else if (std::string why = check_client(kind, client); !why.empty()) {
      failure = why;
    } else {
      db.setDatabaseName(QString::fromUtf8(options->database));
      db.setUserName(QString::fromUtf8(options->user));
      db.setPassword(QString::fromUtf8(options->password));
      if (kind == QUENMAR_SQL_FIREBIRD) {
        db.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"));
      } else {
        db.setHostName(QString::fromUtf8(options->host));
        db.setPort(options->port);
        // Bounded waits: a server that stops answering then fails an
        // operation (and recovery starts) instead of holding it for ever.
        db.setConnectOptions(QStringLiteral(
            "MYSQL_OPT_CONNECT_TIMEOUT=10;MYSQL_OPT_READ_TIMEOUT=60;MYSQL_OPT_WRITE_TIMEOUT=60"));
      }
      if (!db.open()) failure = text_of(db.lastError());
    }
  }
  if (!failure.empty()) {
    QSqlDatabase::removeDatabase(name);
    set_error(error, failure);
    return 0;
  }
  s.names[n] = name;
  s.kinds[n] = kind;
  *id = n;
  return 1;
}

// The open connection with id `id`, or an invalid one.
QSqlDatabase database_of(unsigned long long id) {
  const auto it = state().names.find(id);
  if (it == state().names.end()) return {};
  return QSqlDatabase::database(it->second, false);
}

bool usable(const QSqlDatabase& db, QuenmarSqlError* error) {
  if (db.isValid() && db.isOpen()) return true;
  set_error(error, "Conexão fechada");
  return false;
}

void close_connection(unsigned long long id) {
  State& s = state();
  const auto it = s.names.find(id);
  if (it == s.names.end()) return;
  const QString name = it->second;
  s.names.erase(it);
  s.kinds.erase(id);
  {
    QSqlDatabase db = QSqlDatabase::database(name, false);
    db.close();
  }
  QSqlDatabase::removeDatabase(name);
}

const QuenmarSqlApi kApi = {
    QUENMAR_SQL_API_VERSION,
    [](const QuenmarSqlOptions* options, unsigned long long* id, QuenmarSqlError* error) {
      int ok = 0;
      worker().run([&] { ok = do_open(options, id, error); });
      return ok;
    },
    [](unsigned long long id, const char* sql, quenmar_sql_column_fn column, void* context,
       QuenmarSqlError* error) {
      int ok = 0;
      worker().run([&] {
        QSqlDatabase db = database_of(id);
        if (!usable(db, error)) return;
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.exec(QString::fromUtf8(sql))) {
          set_error(error, text_of(q.lastError()));
          return;
        }
        if (q.isSelect() && q.next()) {
          const QSqlRecord record = q.record();
          for (int i = 0; i < record.count(); ++i) {
            const QVariant v = q.value(i);
            const std::string name = record.fieldName(i).toStdString();
            if (v.isNull()) {
              column(context, name.c_str(), nullptr);
            } else {
              const std::string value = v.toString().toStdString();
              column(context, name.c_str(), value.c_str());
            }
          }
        }
        ok = 1;
      });
      return ok;
    },
    [](unsigned long long id, const char* sql, QuenmarSqlError* error) {
      int ok = 0;
      worker().run([&] {
        QSqlDatabase db = database_of(id);
        if (!usable(db, error)) return;
        QSqlQuery q(db);
        if (q.exec(QString::fromUtf8(sql)))
          ok = 1;
        else
          set_error(error, text_of(q.lastError()));
      });
      return ok;
    },
    [](unsigned long long id, int operation, QuenmarSqlError* error) {
      int ok = 0;
      worker().run([&] {
        QSqlDatabase db = database_of(id);
        if (!usable(db, error)) return;
        const bool done = operation == QUENMAR_SQL_BEGIN    ? db.transaction()
                          : operation == QUENMAR_SQL_COMMIT ? db.commit()
                                                            : db.rollback();
        if (done)
          ok = 1;
        else
          set_error(error, text_of(db.lastError()));
      });
      return ok;
    },
    [](unsigned long long id) {
      int ok = 0;
      worker().run([&] {
        QSqlDatabase db = database_of(id);
        if (!db.isValid() || !db.isOpen()) return;
        const auto kind = state().kinds.find(id);
        // A statement that touches the server and nothing else.
        const QString probe = kind != state().kinds.end() && kind->second == QUENMAR_SQL_FIREBIRD
                                  ? QStringLiteral("SELECT 1 FROM RDB$DATABASE")
                                  : QStringLiteral("SELECT 1");
        QSqlQuery q(db);
        ok = q.exec(probe) && q.next() ? 1 : 0;
      });
      return ok;
    },
    [](unsigned long long id) { worker().run([&] { close_connection(id); }); },
    [] {
      worker().run([] {
        while (!state().names.empty()) close_connection(state().names.begin()->first);
        // The Firebird client keeps threads of its own until the process
        // ends; stopped here, they are not still ending while the process
        // exits.
        using shutdown_fn = int (*)(unsigned int, int);
        constexpr int kExitCalled = -7;  // fb_shutrsn_exit_called
        if (!state().client_in_use.count(QUENMAR_SQL_FIREBIRD)) return;
        // The library the driver needs, by the name it was loaded as.
        void* client = ::dlopen("libfbclient.so.2", RTLD_NOW | RTLD_NOLOAD);
        const auto fb_shutdown =
            reinterpret_cast<shutdown_fn>(::dlsym(client ? client : RTLD_DEFAULT, "fb_shutdown"));
        if (fb_shutdown) fb_shutdown(0, kExitCalled);
        if (client) ::dlclose(client);
      });
    },
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuenmarSqlApi* quenmar_sql_api(void) {
  return &kApi;
}
