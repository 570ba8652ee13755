// The job journal on its own: rows, content, pruning, its file and its
// options; and reprints through a real print engine to a plain file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "journal/job_journal.hpp"
#include "journal/journaled_job.hpp"
#include "platform/log.hpp"
#include "printing/print_engine.hpp"
#include "server/journal_service.hpp"
#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using quenmar::test::write_file;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Wall-clock time in milliseconds since the Unix epoch. It must be the system clock, since pruning
// judges the age of a row by its received time.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Builds a successful thermal print that took 7 ms; tests override the fields they care about. The
// id is left alone, as the journal numbers the rows itself.
JobRecord row(std::string user, std::int64_t received_ms, std::string content = {}) {
  JobRecord r;
  r.received_ms = received_ms;
  r.finished_ms = received_ms + 7;
  r.address = "127.0.0.1";
  r.transport = "TCP";
  r.method = "print_texto";
  r.user = std::move(user);
  r.mode = "termica";
  r.printer = "/dev/usb/lp0";
  // The size must be read before `content` is moved from below.
  r.bytes = static_cast<std::int64_t>(content.size());
  r.success = true;
  r.status = "Realizada com sucesso.";
  r.duration_ms = 7;
  // Without content the field stays unset, which is not the same as an empty string.
  if (!content.empty()) r.content = std::move(content);
  return r;
}

// Collects the process's log lines for one test.
class LogCapture {
 public:
  // The sink serves the whole process and may be called from other threads, hence the lock. It
  // holds `this`, so the object must stay in place while it is installed.
  LogCapture() {
    set_log_sink([this](LogLevel, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  // Takes the sink out before the members it writes to are destroyed.
  ~LogCapture() { set_log_sink({}); }
  // Returns a copy made under the lock, so the caller can read it while further lines arrive.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(JobJournal, RowsComeBackNewestFirstFromAnOwnerOnlyFile) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  const std::int64_t t = now_ms();
  {
    // The inner block ends this journal before the same file is opened again below.
    JobJournal journal(path, {});
    journal.record(row("CAIXA", t - 2000));
    JobRecord reprint = row("GERENTE", t - 1000);
    reprint.transport = "HTTP";
    reprint.method = "reimprimir";
    reprint.original = 1;
    reprint.success = false;
    reprint.status = "Erro: Acesso negado.";
    journal.record(reprint);
    journal.record(row("CAIXA", t));
    // The rows are written in the background, so the test waits for them before it reads.
    ASSERT_TRUE(journal.flush());

    // Two of the three rows: id 3 first, then the reprint with id 2, the one whose fields are
    // checked in full.
    const auto rows = journal.latest(2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, 3);
    const JobRecord& r = rows[1];
    EXPECT_EQ(r.id, 2);
    EXPECT_EQ(r.received_ms, t - 1000);
    // Received at t - 1000 and finished 7 ms later.
    EXPECT_EQ(r.finished_ms, t - 993);
    EXPECT_EQ(r.address, "127.0.0.1");
    EXPECT_EQ(r.transport, "HTTP");
    EXPECT_EQ(r.method, "reimprimir");
    EXPECT_EQ(r.user, "GERENTE");
    EXPECT_EQ(r.mode, "termica");
    EXPECT_EQ(r.printer, "/dev/usb/lp0");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.status, "Erro: Acesso negado.");
    EXPECT_EQ(r.duration_ms, 7);
    EXPECT_EQ(r.original, 1);
    EXPECT_FALSE(r.has_content);
  }
  EXPECT_TRUE(test::owner_only(path));
  // Ids go on from the last one after a restart.
  JobJournal again(path, {});
  EXPECT_EQ(again.next_id(), 4);
}

TEST(JobJournal, ABurstIsWrittenWholeWithEachRowsOwnValues) {
  // 45 rows, written in one transaction (the writer gathers until the
  // flush), every field of each row its own.
  TempDir dir;
  JournalOptions options;
  options.keep_content = true;
  options.gather = std::chrono::minutes(10);
  JobJournal journal(dir.file("journal.db"), options);
  const std::int64_t t = now_ms();
  // Depends on `i` and `t` alone, so the loop below can build the expected row again. The
  // different divisors mix the fields: row 12 is a successful TCP "reimprimir" in "termica" mode,
  // without content and with original 12.
  const auto made = [t](int i) {
    const std::string n = std::to_string(i);
    JobRecord r = row("U" + n, t + i, i % 4 ? "recibo " + n : std::string());
    r.finished_ms = t + 1000 + i;
    r.address = "10.0.0." + n;
    r.transport = i % 2 ? "HTTP" : "TCP";
    r.method = i % 3 ? "print_texto" : "reimprimir";
    r.mode = i % 5 ? "termica" : "grafica";
    r.printer = "/dev/usb/lp" + n;
    r.success = i % 2 == 0;
    r.status = "estado " + n;
    r.duration_ms = 100 + i;
    if (i % 3 == 0) r.original = i;
    return r;
  };
  for (int i = 1; i <= 45; ++i) journal.record(made(i));
  ASSERT_TRUE(journal.flush());
  ASSERT_EQ(journal.latest(100).size(), 45u);
  for (int i = 1; i <= 45; ++i) {
    SCOPED_TRACE(i);
    const JobRecord want = made(i);
    // Ids start at 1 and follow the order of recording, so `i` is both the seed of the row and its
    // id. Values bound to the wrong row of the burst would show up here.
    const auto got = journal.find(i, true);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->received_ms, want.received_ms);
    EXPECT_EQ(got->finished_ms, want.finished_ms);
    EXPECT_EQ(got->address, want.address);
    EXPECT_EQ(got->transport, want.transport);
    EXPECT_EQ(got->method, want.method);
    EXPECT_EQ(got->user, want.user);
    EXPECT_EQ(got->mode, want.mode);
    EXPECT_EQ(got->printer, want.printer);
    EXPECT_EQ(got->bytes, want.bytes);
    EXPECT_EQ(got->success, want.success);
    EXPECT_EQ(got->status, want.status);
    EXPECT_EQ(got->duration_ms, want.duration_ms);
    EXPECT_EQ(got->original, want.original);
    EXPECT_EQ(got->content, want.content);
  }
}

TEST(JobJournal, ContentIsKeptOnlyWhenTheDeploymentAsks) {
  // The length is given because the bytes contain a NUL, at which a plain C string would end: ESC
  // and @, six letters, CR LF, NUL and 0xFF make 12.
  const std::string bytes("\x1b@recibo\r\n\x00\xff", 12);
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    TempDir dir;
    JournalOptions options;
    options.keep_content = keep;
    JobJournal journal(dir.file("journal.db"), options);
    journal.record(row("CAIXA", now_ms(), bytes));
    ASSERT_TRUE(journal.flush());
    const auto found = journal.find(1, true);
    ASSERT_TRUE(found);
    // The size is journaled even when the content itself is dropped.
    EXPECT_EQ(found->bytes, 12);
    EXPECT_EQ(found->has_content, keep);
    EXPECT_EQ(found->content, keep ? std::optional<std::string>(bytes) : std::nullopt);
    // Looks for the text in the raw files, as a committed row may still be in the write-ahead
    // file. It must be there when content is kept and in neither file when it is not.
    EXPECT_EQ(read_file(dir.file("journal.db")).find("recibo") != std::string::npos ||
                  read_file(dir.file("journal.db-wal")).find("recibo") != std::string::npos,
              keep);
  }
}

TEST(JobJournal, PruningRemovesOnlyRowsOlderThanTheKeptDays) {
  TempDir dir;
  JournalOptions options;
  options.days = 30;
  JobJournal journal(dir.file("journal.db"), options);
  // The LL suffix keeps the arithmetic in 64 bits: 400 days are 34,560,000,000 ms, too many for
  // 32.
  const std::int64_t day = 24 * 3600 * 1000LL;
  const std::int64_t now = now_ms();
  // Recorded from the oldest on, so the ages of 400, 31, 29 and 0 days get the ids 1 to 4. With 30
  // days kept, 1 and 2 must go.
  for (const std::int64_t age : {400 * day, 31 * day, 29 * day, std::int64_t{0}})
    journal.record(row("CAIXA", now - age));
  ASSERT_TRUE(journal.flush());
  journal.prune_now();
  std::vector<std::int64_t> ids;
  for (const auto& r : journal.latest(10)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 3}));
}

TEST(JobJournal, GatheredRowsAreWrittenAtAFlushAHalfFullQueueAndTheEnd) {
  // Rows gather for ten minutes here: only what cuts a gathering short
  // writes them within the test.
  TempDir dir;
  const std::string path = dir.file("journal.db");
  JournalOptions options;
  options.gather = std::chrono::minutes(10);
  options.queue_limit = 6;  // half full at 3 rows
  const auto ids = [](JobJournal& journal) {
    std::vector<std::int64_t> out;
    for (const auto& r : journal.latest(10)) out.push_back(r.id);
    return out;
  };
  {
    JobJournal journal(path, options);
    journal.record(row("CAIXA", now_ms()));
    const auto asked = std::chrono::steady_clock::now();
    // The limit of 30 seconds is far below the ten minutes of gathering, so success means that the
    // flush woke the writer early.
    ASSERT_TRUE(journal.flush(std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
    EXPECT_EQ(ids(journal), (std::vector<std::int64_t>{1}));

    // Three rows fill the queue half: the writer takes them without a flush.
    for (int i = 0; i < 3; ++i) journal.record(row("CAIXA", now_ms()));
    // Nothing tells the test when the writer is done, so it polls; the deadline turns a writer
    // that never wakes into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ids(journal).size() < 4 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ids(journal), (std::vector<std::int64_t>{4, 3, 2, 1}));

    journal.record(row("GERENTE", now_ms()));  // still gathering when the journal ends
  }
  JobJournal again(path, options);
  // Row 5 was alone in the queue, below the half that wakes the writer, and was not flushed. Only
  // the end of the first journal can have written it.
  EXPECT_EQ(ids(again), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
}

TEST(JobJournal, AFileThatIsNoJournalLeavesTheProgramWithoutOne) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  // Eight KiB of one letter are no database, so opening the file has to fail.
  write_file(path, std::string(8192, 'x'));
  // Installed before the opening, since the line is logged during it.
  LogCapture log;
  // Failure is a null pointer and one log line, not an exception, so that the program can go on
  // printing.
  EXPECT_EQ(open_job_journal(path, dir.folder()), nullptr);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Diário de trabalhos desligado (a impressão continua)"));
  EXPECT_THAT(lines[0], HasSubstr(path));
}

TEST(JobJournal, DeploymentOptions) {
  struct Case {
    const char* ini;
    bool keep;
    int days;
    bool refused;
  };
  // Content is kept for a capital S only; a small s leaves it off. Blanks around the number of
  // days are ignored, and 30 holds when none is given. Zero and words are refused, and for those
  // rows `keep` and `days` are not looked at.
  const Case cases[] = {
      {"", false, 30, false},
      {"[journal]\r\nguardar_conteudo=S\r\n", true, 30, false},
      {"[journal]\r\nguardar_conteudo=s\r\ndias=7\r\n", false, 7, false},
      {"[journal]\r\ndias= 365 \r\n", false, 365, false},
      {"[journal]\r\ndias=0\r\n", false, 0, true},
      {"[journal]\r\ndias=trinta\r\n", false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    TempDir dir;
    write_file(dir.file("implantacao.ini"), c.ini);
    if (c.refused) {
      EXPECT_THROW(deployment_journal_options(dir.folder()), std::invalid_argument);
      continue;
    }
    const JournalOptions o = deployment_journal_options(dir.folder());
    EXPECT_EQ(o.keep_content, c.keep);
    EXPECT_EQ(o.days, c.days);
  }
}

// A raw print through the engine, journaled, then reprinted.
class Reprint : public ::testing::Test {
 protected:
  // Points the engine at a plain file. `op_impr` "1" is thermal mode and "2" graphic mode, which
  // the refusal test uses to change the mode between print and reprint.
  std::shared_ptr<const Settings> settings(const std::string& op_impr = "1") {
    auto s = std::make_shared<Settings>();
    s->op_impr = op_impr;
    s->vimpressora = printer_;
    s->vtipo_impressora = "EPSON";
    s->condensa = "S";
    s->corta = "S";
    return s;
  }
  // Prints as a client's job would and blocks until the final status is there.
  std::string print(const std::string& text) {
    auto s = settings();
    JournaledJob job = journal_job(journal_, *s, {"TCP", "10.0.0.9"}, "print_texto", "CAIXA", {});
    std::promise<std::string> status;
    // Wraps the journal's own callback, which must run before the promise is set: once print()
    // returns, the job has been handed to the journal and a flush covers it.
    auto done = [&status, inner = std::move(job.done)](std::string st) mutable {
      inner(st);
      status.set_value(std::move(st));
    };
    engine_.submit(s, [text] { return text; }, std::move(done), PrintEngine::Wake::now, job.tap);
    // Waiting here also keeps the promise alive, which the callback holds by reference.
    return status.get_future().get();
  }
  // Refusals arrive through the same callback as results, so the wait ends in both cases.
  std::string reprint(std::int64_t id, const std::string& op_impr = "1") {
    std::promise<std::string> status;
    reprint_job(journal_, engine_, settings(op_impr), id, {"HTTP", "10.0.0.7"}, "GERENTE",
                [&status](std::string s) { status.set_value(std::move(s)); });
    return status.get_future().get();
  }

  TempDir dir_;
  std::string printer_ = dir_.file("impressora.bin");
  // Initialised after dir_, whose folder it needs. Content must be kept, or there would be nothing
  // to reprint.
  JobJournal journal_{dir_.file("journal.db"), [] {
                        JournalOptions o;
                        o.keep_content = true;
                        return o;
                      }()};
  // Declared after the journal and so destroyed before it, as the callbacks of its jobs use the
  // journal.
  PrintEngine engine_;
};

TEST_F(Reprint, SendsExactlyTheOriginalBytesAndJournalsANewJob) {
  ASSERT_EQ(print("Cupom 1\nAção à vista"), "Realizada com sucesso.");
  const std::string original = read_file(printer_);
  ASSERT_FALSE(original.empty());
  // Emptied so that the bytes compared next can only come from the reprint.
  write_file(printer_, "");
  EXPECT_EQ(reprint(1), "Realizada com sucesso.");
  EXPECT_EQ(read_file(printer_), original);

  ASSERT_TRUE(journal_.flush());
  const auto rows = journal_.latest(2);
  // rows[0] is the reprint with the requester's name, rows[1] the first print with its own client
  // address.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].bytes, static_cast<std::int64_t>(original.size()));
  EXPECT_EQ(rows[1].transport, "TCP");
  EXPECT_EQ(rows[1].address, "10.0.0.9");
  EXPECT_EQ(rows[0].method, "reimprimir");
  EXPECT_EQ(rows[0].original, 1);
  EXPECT_EQ(rows[0].user, "GERENTE");
  EXPECT_EQ(rows[0].bytes, rows[1].bytes);
  EXPECT_TRUE(rows[0].success);
}

TEST_F(Reprint, RefusedWithAPortugueseReason) {
  ASSERT_EQ(print("Cupom"), "Realizada com sucesso.");
  JobRecord without = row("CAIXA", now_ms());
  journal_.record(without);  // id 2, kept without content
  ASSERT_TRUE(journal_.flush());
  write_file(printer_, "");
  struct Case {
    std::int64_t id;
    const char* op_impr;
    const char* status;
  };
  // One case for each reason: an id that does not exist, a row without content, and job 1, which
  // has its content but was printed in thermal mode while the settings now say graphic.
  const Case cases[] = {
      {99, "1", "Erro: Trabalho 99 não consta do diário."},
      {2, "1",
       "Erro: O trabalho 2 não tem o conteúdo guardado (o diário só guarda o conteúdo com"
       " [journal] guardar_conteudo=S em implantacao.ini)."},
      {1, "2", "Erro: O trabalho 1 foi impresso em modo térmico e o servidor está agora em modo gráfico."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(reprint(c.id, c.op_impr), c.status);
  }
  EXPECT_EQ(read_file(printer_), "");
  ASSERT_TRUE(journal_.flush());
  // Still the print and the hand-made row: the three refusals added no rows of their own.
  EXPECT_EQ(journal_.latest(10).size(), 2u) << "a refused reprint prints nothing";
}

TEST_F(Reprint, TheTrayMenuReprintsTheNewestJob) {
  SettingsStore store;
  // The tray's reprint takes its settings from the store, so they must be published first.
  store.publish(*settings());
  // The journal is passed as a pointer because null stands for a server whose journal is off.
  const auto last = [&](JobJournal* journal) {
    std::promise<std::string> status;
    reprint_last_job(store, engine_, journal,
                     [&status](std::string s) { status.set_value(std::move(s)); });
    return status.get_future().get();
  };
  EXPECT_EQ(last(nullptr), "Erro: Diário de trabalhos desligado neste servidor.");
  EXPECT_EQ(last(&journal_), "Erro: Nenhum trabalho no diário ainda.");
  ASSERT_EQ(print("primeiro"), "Realizada com sucesso.");
  ASSERT_EQ(print("segundo"), "Realizada com sucesso.");
  const std::string second = read_file(printer_);
  write_file(printer_, "");
  // No flush comes between the prints and this call, yet the second job must already be found as
  // the newest.
  EXPECT_EQ(last(&journal_), "Realizada com sucesso.");
  EXPECT_EQ(read_file(printer_), second);
  ASSERT_TRUE(journal_.flush());
  const auto rows = journal_.latest(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].original, 2);
  // A reprint from the menu has no client behind it, so its transport is neither HTTP nor TCP.
  EXPECT_EQ(rows[0].transport, "local");
}

}  // namespace
