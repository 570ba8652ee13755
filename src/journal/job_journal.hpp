#pragma once
// The job journal: one row per print in an SQLite file readable by its owner
// only. Rows are handed to a writer thread through a bounded queue, so a
// print never waits for the disk; a full queue, a full disk or a broken file
// costs rows (logged once until the journal writes again), never a print.
// The writer lets the rows of a burst gather for a moment and writes them in
// one transaction, so that a busy server pays one wake-up and one commit for
// many prints.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace quenmar {

// One print as the journal keeps it. Times are milliseconds since the Unix
// epoch (UTC).
struct JobRecord {
  std::int64_t id = 0;
  std::int64_t received_ms = 0;
  std::int64_t finished_ms = 0;
  std::string address;    // the client's address
  std::string transport;  // "HTTP" or "TCP"
  std::string method;     // print_texto, updateprint_json, reimprimir
  std::string user;       // the user name the client gave (never the password)
  std::string mode;       // "termica" or "grafica"
  std::string printer;    // vimpressora at the time of the print
  std::int64_t bytes = 0;  // the job's bytes as sent to the printer
  bool success = false;
  std::string status;  // the status text the client got
  std::int64_t duration_ms = 0;
  std::optional<std::int64_t> original;  // the job this one reprinted
  std::optional<std::string> content;    // the job's bytes, when kept
  bool has_content = false;              // filled by reads
};

struct JournalOptions {
  bool keep_content = false;  // [journal] guardar_conteudo=S
  int days = 30;              // [journal] dias: rows older than this go
  // Rows waiting for the writer at most: some seconds of a busy server's
  // prints (a few MiB), while a commit waits for a slow disk.
  std::size_t queue_limit = 16384;
  // How long the rows behind a first one gather before the writer writes
  // them all; a read, a flush, the end or a half-full queue cut it short.
  std::chrono::milliseconds gather{20};
  // How often the writer prunes (also once at open).
  std::chrono::milliseconds prune_every = std::chrono::hours(1);
};

class JobJournal {
 public:
  // Opens (creating it owner-only when missing) the journal at `path`.
  // Throws std::system_error or std::runtime_error naming the path when the
  // file cannot be opened or is not a journal.
  JobJournal(std::string path, JournalOptions options);
  // Writes what is still queued, then stops the writer.
  ~JobJournal();
  JobJournal(const JobJournal&) = delete;
  JobJournal& operator=(const JobJournal&) = delete;

  const std::string& path() const { return path_; }
  bool keeps_content() const { return options_.keep_content; }

  // A fresh id for a job about to be recorded (ids grow with arrival).
  std::int64_t next_id();

  // Queues a row for the writer; never blocks and never throws. A row given
  // no id gets one. When the queue is full the row is dropped.
  void record(JobRecord row) noexcept;

  // The newest `limit` rows, newest first, without their content.
  std::vector<JobRecord> latest(std::size_t limit);
  // One row, with its content when `with_content`; nothing for an unknown id.
  std::optional<JobRecord> find(std::int64_t id, bool with_content);

  // Waits until every row queued so far is written or dropped, at most
  // `at_most`; false when the writer is still busy then.
  bool flush(std::chrono::milliseconds at_most = std::chrono::seconds(5));
  // Deletes the rows older than the kept days now (the writer does it on its own too).
  void prune_now();

  // Rows dropped since the journal opened (queue full or failed writes).
  std::uint64_t dropped() const;

 private:
  void run();
  void write_batch(std::vector<JobRecord>& batch);
  // Inserts `count` rows in one transaction; false, with the reason in
  // `failure`, when it was rolled back.
  bool insert_rows(const JobRecord* rows, std::size_t count, std::string& failure);
  void prune(sqlite3* db);
  // Logs a failure once until a write succeeds again.
  void note_failure(const std::string& what);
  void note_success();
  // The queue length that ends a gathering at once.
  std::size_t gather_limit() const { return std::max<std::size_t>(1, options_.queue_limit / 2); }

  std::string path_;
  JournalOptions options_;
  sqlite3* writer_db_ = nullptr;  // the writer thread's connection
  // The writer's statements, prepared once for the connection's life.
  struct WriterStatements;
  std::unique_ptr<WriterStatements> writer_statements_;
  sqlite3* reader_db_ = nullptr;  // reads, under read_mutex_
  std::mutex read_mutex_;

  std::atomic<std::int64_t> last_id_{0};  // the last id given

  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable wake_;
  std::condition_variable idle_;
  // The rows waiting; the writer takes them all at once by swapping in its
  // emptied batch, so neither side allocates per row once both have grown.
  std::vector<JobRecord> queue_;
  bool writing_ = false;
  bool waiting_rows_ = false;  // the writer waits for a first row: record() wakes it
  int flushers_ = 0;           // threads in flush(): no gathering meanwhile
  bool stopping_ = false;
  bool prune_asked_ = false;
  bool failing_ = false;
  std::uint64_t dropped_ = 0;

  std::thread writer_;  // last: starts once everything above is ready
};

// The [journal] values of implantacao.ini in `dir` (a trailing separator, or
// empty for the executable's folder): guardar_conteudo exactly "S" keeps
// content; dias a whole number from 1 to 36500 (30 when missing). Throws
// std::invalid_argument for another dias.
JournalOptions deployment_journal_options(const std::string& dir);

// Opens the journal of a serving program at `path` with the deployment's
// options; when it cannot be opened the reason is logged and nothing comes
// back: the program prints without a journal.
std::unique_ptr<JobJournal> open_job_journal(const std::string& path, const std::string& dir);

// Where the service keeps its journal: its state folder ($STATE_DIRECTORY
// from systemd, else /var/lib/quenmar-print-server; %ProgramData%\Quenmar on
// Windows), "journal.db" in it.
std::string service_journal_path();
// Where the desktop program keeps its journal: its own data folder
// ($XDG_DATA_HOME or ~/.local/share, "quenmar"; %LOCALAPPDATA%\Quenmar on
// Windows).
std::string desktop_journal_path();

}  // namespace quenmar
