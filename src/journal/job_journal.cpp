#include "journal/job_journal.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"
#include "platform/process_limits.hpp"
#include "platform/text.hpp"
#include "settings/deployment.hpp"

namespace quenmar {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS trabalhos ("
    " id INTEGER PRIMARY KEY,"
    " recebido INTEGER NOT NULL,"
    " concluido INTEGER NOT NULL,"
    " endereco TEXT NOT NULL,"
    " transporte TEXT NOT NULL,"
    " metodo TEXT NOT NULL,"
    " usuario TEXT NOT NULL,"
    " modo TEXT NOT NULL,"
    " impressora TEXT NOT NULL,"
    " bytes INTEGER NOT NULL,"
    " sucesso INTEGER NOT NULL,"
    " resultado TEXT NOT NULL,"
    " duracao_ms INTEGER NOT NULL,"
    " original INTEGER,"
    " conteudo BLOB);"
    "CREATE INDEX IF NOT EXISTS trabalhos_recebido ON trabalhos(recebido);";

// Rows one prune statement deletes: the writer goes back to new rows between
// steps of a long prune.
constexpr int kPruneStep = 5000;

// Rows whose room the writer's batch keeps between bursts; a larger burst's
// room is given back once it is written.
constexpr std::size_t kKeptBatchRoom = 1024;

std::runtime_error sqlite_failure(sqlite3* db, const std::string& path, const std::string& what) {
  return std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : "sem memória") + ": " + path);
}

// A prepared statement, finalized when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("diário: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() { return s_; }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  void bind_blob(int i, const std::string& v) {
    sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_STATIC);
  }
  void bind_null(int i) { sqlite3_bind_null(s_, i); }
  // SQLITE_ROW, SQLITE_DONE or throws.
  int step() {
    const int rc = sqlite3_step(s_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      throw std::runtime_error(std::string("diário: ") + sqlite3_errmsg(db_));
    return rc;
  }
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  // Runs a statement that returns no rows and leaves it ready to run again.
  void run() {
    const int rc = sqlite3_step(s_);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      std::string what = std::string("diário: ") + sqlite3_errmsg(db_);
      sqlite3_reset(s_);
      throw std::runtime_error(what);
    }
    sqlite3_reset(s_);
  }
  std::string text(int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(s_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i))) : std::string();
  }
  std::int64_t integer(int i) { return sqlite3_column_int64(s_, i); }
  bool null(int i) { return sqlite3_column_type(s_, i) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

void exec(sqlite3* db, const char* sql, const std::string& path) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "falha";
    sqlite3_free(message);
    throw std::runtime_error("diário de trabalhos: " + text + ": " + path);
  }
}

sqlite3* open_connection(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const auto e = sqlite_failure(db, path, "diário de trabalhos: não abre");
    sqlite3_close(db);
    throw e;
  }
  // A reader and the writer meet only for a moment at a commit.
  sqlite3_busy_timeout(db, 2000);
  return db;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

constexpr const char* kColumns =
    "id, recebido, concluido, endereco, transporte, metodo, usuario, modo, impressora, bytes,"
    " sucesso, resultado, duracao_ms, original, conteudo IS NOT NULL";

JobRecord read_row(Statement& s) {
  JobRecord r;
  r.id = s.integer(0);
  r.received_ms = s.integer(1);
  r.finished_ms = s.integer(2);
  r.address = s.text(3);
  r.transport = s.text(4);
  r.method = s.text(5);
  r.user = s.text(6);
  r.mode = s.text(7);
  r.printer = s.text(8);
  r.bytes = s.integer(9);
  r.success = s.integer(10) != 0;
  r.status = s.text(11);
  r.duration_ms = s.integer(12);
  if (!s.null(13)) r.original = s.integer(13);
  r.has_content = s.integer(14) != 0;
  return r;
}

// The parameters of one row in an INSERT.
constexpr int kRowParameters = 15;

// An INSERT of `rows` rows, kRowParameters parameters each.
std::string insert_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO trabalhos (id, recebido, concluido, endereco, transporte, metodo, usuario,"
      " modo, impressora, bytes, sucesso, resultado, duracao_ms, original, conteudo) VALUES ";
  for (std::size_t i = 0; i < rows; ++i)
    sql += i ? ",(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  return sql;
}

}  // namespace

// Prepared once: a burst's transaction parses no SQL. Rows go in by INSERTs
// of several rows each: a statement's own work (its cursors, its end), more
// than a quarter of a lone row's cost, is paid once per INSERT.
struct JobJournal::WriterStatements {
  explicit WriterStatements(sqlite3* db)
      : begin(db, "BEGIN"),
        commit(db, "COMMIT"),
        inserts{Insert{32, Statement(db, insert_sql(32).c_str())},
                Insert{8, Statement(db, insert_sql(8).c_str())},
                Insert{1, Statement(db, insert_sql(1).c_str())}} {}
  struct Insert {
    std::size_t rows;
    Statement statement;
  };
  Statement begin;
  Statement commit;
  Insert inserts[3];  // the most rows first; the last takes one
};

JobJournal::JobJournal(std::string path, JournalOptions options)
    : path_(std::move(path)), options_(options) {
  // Created first by us, owner-only: SQLite would make it readable by all,
  // and its -wal and -shm files take the journal's own permissions.
  { File created(path_, FileOpen::write | FileOpen::create, FileAccess::owner_only); }
  try {
    writer_db_ = open_connection(path_);
    exec(writer_db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", path_);
    exec(writer_db_, kSchema, path_);
    writer_statements_ = std::make_unique<WriterStatements>(writer_db_);
    reader_db_ = open_connection(path_);
    Statement last(writer_db_, "SELECT COALESCE(MAX(id), 0) FROM trabalhos");
    last.step();
    last_id_.store(last.integer(0));
  } catch (...) {
    writer_statements_.reset();
    sqlite3_close(reader_db_);
    sqlite3_close(writer_db_);
    throw;
  }
  prune_asked_ = true;
  writer_ = std::thread([this] { run(); });
}

JobJournal::~JobJournal() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  writer_statements_.reset();
  sqlite3_close(reader_db_);
  sqlite3_close(writer_db_);
}

std::int64_t JobJournal::next_id() { return last_id_.fetch_add(1, std::memory_order_relaxed) + 1; }

void JobJournal::record(JobRecord row) noexcept {
  try {
    bool log_full = false, wake = false;
    {
      if (row.id == 0) row.id = next_id();
      std::lock_guard lock(mutex_);
      if (queue_.size() >= options_.queue_limit) {
        ++dropped_;
        log_full = !failing_;
        failing_ = true;
      } else {
        // A writer gathering rows is woken only when the queue is half full:
        // a burst wakes it once. A waiting writer is woken by the first row
        // only: the rows behind it, before the writer runs, wake nobody.
        queue_.push_back(std::move(row));
        wake = waiting_rows_ || queue_.size() == gather_limit();
        waiting_rows_ = false;
      }
    }
    if (log_full)
      log_line(LogLevel::warning, "Diário de trabalhos atrasado: registros descartados (" + path_ + ")");
    else if (wake)
      wake_.notify_one();
  } catch (...) {
    // Out of memory: the row goes, the print does not notice.
  }
}

void JobJournal::run() {
  // The writer's work can wait for a print's: it does not cut into a running
  // thread's turn when it wakes.
  run_as_batch_work();
  std::vector<JobRecord> batch;
  auto next_prune = std::chrono::steady_clock::now() + options_.prune_every;
  std::unique_lock lock(mutex_);
  for (;;) {
    waiting_rows_ = true;
    wake_.wait_until(lock, next_prune,
                     [this] { return stopping_ || prune_asked_ || !queue_.empty(); });
    waiting_rows_ = false;
    if (!queue_.empty() && options_.gather.count() > 0) {
      // The rows that come meanwhile join this transaction.
      wake_.wait_until(lock, std::chrono::steady_clock::now() + options_.gather, [this] {
        return stopping_ || prune_asked_ || flushers_ > 0 || queue_.size() >= gather_limit();
      });
    }
    const bool prune_due = prune_asked_ || std::chrono::steady_clock::now() >= next_prune;
    prune_asked_ = false;
    if (queue_.empty() && !prune_due) {
      if (stopping_) break;
      continue;
    }
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    if (!batch.empty()) write_batch(batch);
    batch.clear();
    if (batch.capacity() > kKeptBatchRoom) std::vector<JobRecord>().swap(batch);
    if (prune_due) {
      prune(writer_db_);
      next_prune = std::chrono::steady_clock::now() + options_.prune_every;
    }
    lock.lock();
    writing_ = false;
    idle_.notify_all();
  }
}

void JobJournal::write_batch(std::vector<JobRecord>& batch) {
  // One transaction for every row that waited: a burst of prints costs one
  // commit.
  std::string failure;
  if (insert_rows(batch.data(), batch.size(), failure)) return note_success();
  std::size_t lost = batch.size();
  if (batch.size() > 1) {
    // A batch that did not fit whole (a disk nearly full): each row on its
    // own, so that every row that still fits is kept.
    lost = 0;
    for (const JobRecord& row : batch) {
      std::string why;
      if (!insert_rows(&row, 1, why)) ++lost;
    }
  }
  if (lost == 0) return note_success();
  {
    std::lock_guard lock(mutex_);
    dropped_ += lost;
  }
  note_failure(failure);
}

bool JobJournal::insert_rows(const JobRecord* rows, std::size_t count, std::string& failure) {
  try {
    writer_statements_->begin.run();
    const JobRecord* r = rows;
    const JobRecord* const end = rows + count;
    for (auto& [size, insert] : writer_statements_->inserts) {
      // Every parameter is bound again for each INSERT: no clearing between.
      while (static_cast<std::size_t>(end - r) >= size) {
        for (int at = 1; at < static_cast<int>(size) * kRowParameters; at += kRowParameters, ++r) {
          insert.bind(at, r->id);
          insert.bind(at + 1, r->received_ms);
          insert.bind(at + 2, r->finished_ms);
          insert.bind(at + 3, r->address);
          insert.bind(at + 4, r->transport);
          insert.bind(at + 5, r->method);
          insert.bind(at + 6, r->user);
          insert.bind(at + 7, r->mode);
          insert.bind(at + 8, r->printer);
          insert.bind(at + 9, r->bytes);
          insert.bind(at + 10, std::int64_t{r->success});
          insert.bind(at + 11, r->status);
          insert.bind(at + 12, r->duration_ms);
          if (r->original)
            insert.bind(at + 13, *r->original);
          else
            insert.bind_null(at + 13);
          if (r->content && options_.keep_content)
            insert.bind_blob(at + 14, *r->content);
          else
            insert.bind_null(at + 14);
        }
        insert.run();
      }
      // No binding outlives the rows it points into.
      sqlite3_clear_bindings(insert.get());
    }
    writer_statements_->commit.run();
    return true;
  } catch (const std::exception& e) {
    for (auto& insert : writer_statements_->inserts) insert.statement.reset();
    if (sqlite3_get_autocommit(writer_db_) == 0)
      sqlite3_exec(writer_db_, "ROLLBACK", nullptr, nullptr, nullptr);
    failure = e.what();
    return false;
  }
}

void JobJournal::prune(sqlite3* db) {
  const std::int64_t cutoff = now_ms() - std::int64_t{options_.days} * 24 * 3600 * 1000;
  try {
    Statement remove(db,
                     "DELETE FROM trabalhos WHERE id IN (SELECT id FROM trabalhos"
                     " WHERE recebido < ? LIMIT ?)");
    for (;;) {
      remove.bind(1, cutoff);
      remove.bind(2, std::int64_t{kPruneStep});
      remove.step();
      remove.reset();
      if (sqlite3_changes(db) < kPruneStep) break;
      // New rows go in between steps.
      std::vector<JobRecord> waiting;
      {
        std::lock_guard lock(mutex_);
        waiting.swap(queue_);
      }
      if (!waiting.empty()) write_batch(waiting);
    }
  } catch (const std::exception& e) {
    note_failure(e.what());
  }
}

void JobJournal::note_failure(const std::string& what) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !failing_;
    failing_ = true;
  }
  // Once until the journal writes again: a full disk must not flood the log.
  if (first)
    log_line(LogLevel::error,
             "Diário de trabalhos sem gravar (a impressão continua): " + what + " (" + path_ + ")");
}

void JobJournal::note_success() {
  bool recovered = false;
  {
    std::lock_guard lock(mutex_);
    recovered = failing_;
    failing_ = false;
  }
  if (recovered) log_line(LogLevel::notice, "Diário de trabalhos gravando de novo (" + path_ + ")");
}

bool JobJournal::flush(std::chrono::milliseconds at_most) {
  std::unique_lock lock(mutex_);
  // The writer stops gathering and writes what waits at once.
  ++flushers_;
  wake_.notify_one();
  const bool done = idle_.wait_for(lock, at_most, [this] { return queue_.empty() && !writing_; });
  --flushers_;
  return done;
}

void JobJournal::prune_now() {
  {
    std::lock_guard lock(mutex_);
    prune_asked_ = true;
  }
  wake_.notify_one();
  // The writer takes the request; wait for it to finish.
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !prune_asked_ && queue_.empty() && !writing_; });
}

std::uint64_t JobJournal::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::vector<JobRecord> JobJournal::latest(std::size_t limit) {
  std::lock_guard lock(read_mutex_);
  Statement s(reader_db_,
              (std::string("SELECT ") + kColumns + " FROM trabalhos ORDER BY id DESC LIMIT ?").c_str());
  s.bind(1, static_cast<std::int64_t>(limit));
  std::vector<JobRecord> rows;
  while (s.step() == SQLITE_ROW) rows.push_back(read_row(s));
  return rows;
}

std::optional<JobRecord> JobJournal::find(std::int64_t id, bool with_content) {
  std::lock_guard lock(read_mutex_);
  Statement s(reader_db_,
              (std::string("SELECT ") + kColumns + ", conteudo FROM trabalhos WHERE id = ?").c_str());
  s.bind(1, id);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  JobRecord r = read_row(s);
  if (with_content && !s.null(15)) r.content = s.text(15);
  return r;
}

JournalOptions deployment_journal_options(const std::string& dir) {
  const Deployment deployment(dir);
  JournalOptions options;
  options.keep_content = deployment.value("journal", "guardar_conteudo") == "S";
  const std::string days = trim_blanks(deployment.value("journal", "dias"));
  if (!days.empty()) {
    const auto n = parse_int<int>(days);
    if (!n || *n < 1 || *n > 36500)
      throw std::invalid_argument("[journal] dias deve ser um número inteiro de 1 a 36500 (" +
                                  deployment.path() + ")");
    options.days = *n;
  }
  return options;
}

std::unique_ptr<JobJournal> open_job_journal(const std::string& path, const std::string& dir) {
  try {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto journal = std::make_unique<JobJournal>(path, deployment_journal_options(dir));
    log_line(LogLevel::notice, "Diário de trabalhos: " + path +
                                   (journal->keeps_content() ? " (com conteúdo)" : ""));
    return journal;
  } catch (const std::exception& e) {
    log_line(LogLevel::error,
             "Diário de trabalhos desligado (a impressão continua): " + failure_text(e));
    return nullptr;
  }
}

}  // namespace quenmar
