// The print request path through the remote methods and the engine: raw
// output, the test receipt's print, the mode, the queue, against real files,
// FIFOs and /dev/full.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "platform/code_page.hpp"
#include "platform/file.hpp"
#include "platform/text.hpp"
#include "printing/lines.hpp"
#include "printing/print_engine.hpp"
#include "printing/test_receipt.hpp"
#include "printing/thermal.hpp"
#include "protocol/print_value.hpp"
#include "server/credentials.hpp"
#include "server/server_methods.hpp"
#include "support/fifo_printer.hpp"
#include "support/hex.hpp"
#include "support/settings_support.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::read_file;
using quenmar::test::spaced_hex;
using quenmar::test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Records the page jobs instead of printing them (the real page printer has
// its own tests against CUPS).
class RecordingPagePrinter final : public PagePrinter {
 public:
  bool print(const PageJob& job, std::string& error) override {
    jobs.push_back(job);
    if (fail) error = "falha simulada";
    return !fail;
  }
  std::vector<PageJob> jobs;
  bool fail = false;
};

// A server printing raw to `device`; page jobs are recorded.
struct Fixture {
  explicit Fixture(std::string device, std::string model = "EPSON", bool condensed = true,
                   bool cut = true) {
    auto page_printer = std::make_unique<RecordingPagePrinter>();
    page = page_printer.get();
    engine = std::make_unique<PrintEngine>(std::move(page_printer));
    store.publish(test::raw_settings(std::move(device), std::move(model), condensed, cut));
  }
  void update(const std::function<void(Settings&)>& change) { test::update_settings(store, change); }
  std::string print(const std::string& text) {
    return methods().print_texto("USER", "PASS", encode_print_value(text));
  }
  TServerMethods1 methods() { return TServerMethods1(store, *engine); }

  SettingsStore store;
  RecordingPagePrinter* page = nullptr;
  std::unique_ptr<PrintEngine> engine;
};

}  // namespace

TEST(RawPrinting, WholeJobsReachTheDeviceByteForByte) {
  TempDir dir;
  const std::string device = dir.file("printer.out");
  struct Row {
    const char* model;
    bool condensed;
    bool cut;
    std::string text;
    std::string bytes;
  } rows[] = {
      {"EPSON", true, true, "X", "1B 4D 31 0F 0D 0A 58 0D 0A 1B 4D 30 1B 6D"},
      {"BEMATECH", true, true, "X", "1D F9 28 30 0F 0D 0A 58 0D 0A 12 0D 0A 1B 77 0D 0A"},
      {"EPSON", false, true, "ação", "61 E7 E3 6F 0D 0A 1B 6D"},
      {"DIEBOLD", false, false, "A\r\nB\n", "41 0D 0A 42 0D 0A"},
      {"DIEBOLD", false, false, "A\rB\n\n", "41 0D 0A 42 0D 0A 0D 0A"},
      {"DIEBOLD", false, false, std::string("A\nB\0C", 5), "41 0D 0A 42 0D 0A"},
      {"FEASSO", true, true, "", "1B 21 01 0F 0D 0A 12 0D 0A 1D 56 01"},  // empty value
  };
  for (const auto& r : rows) {
    Fixture f(device, r.model, r.condensed, r.cut);
    EXPECT_EQ(f.print(r.text), "Realizada com sucesso.");
    EXPECT_EQ(spaced_hex(read_file(device)), r.bytes) << r.model << " " << spaced_hex(r.text);
  }
  // Lower-case flags ask for nothing.
  Fixture f(device);
  f.update([](Settings& s) { s.condensa = s.corta = "s"; });
  EXPECT_EQ(f.print("X"), "Realizada com sucesso.");
  EXPECT_EQ(spaced_hex(read_file(device)), "58 0D 0A");
}

TEST(RawPrinting, ACharacterTableConvertsTheLinesAndLeavesTheFramingAsItIs) {
  TempDir dir;
  const std::string device = dir.file("printer.out");
  struct Row {
    const char* model;
    int table;
    bool flags;  // condensed print and cut
    const char* bytes;
  } rows[] = {
      {"EPSON", 850, true, "1B 74 02 1B 4D 31 0F 0D 0A 61 87 C6 6F 0D 0A 1B 4D 30 1B 6D"},
      {"CONTROL_ID", 860, false, "1B 74 03 61 87 84 6F 0D 0A"},
      {"FEASSO", 1252, true, "1B 74 10 1B 21 01 0F 0D 0A 61 E7 E3 6F 0D 0A 12 0D 0A 1D 56 01"},
      // Not ESC/POS: the conversion only; BEMATECH's condensed-on keeps its F9.
      {"BEMATECH", 860, true, "1D F9 28 30 0F 0D 0A 61 87 84 6F 0D 0A 12 0D 0A 1B 77 0D 0A"},
      {"DARUMA", 850, false, "61 87 C6 6F 0D 0A"},
      // No table: Windows-1252 and no command, as always.
      {"EPSON", 0, true, "1B 4D 31 0F 0D 0A 61 E7 E3 6F 0D 0A 1B 4D 30 1B 6D"},
  };
  for (const auto& r : rows) {
    Fixture f(device, r.model, r.flags, r.flags);
    f.update([&](Settings& s) { s.tabela_caracteres = r.table; });
    EXPECT_EQ(f.print("ação"), "Realizada com sucesso.");
    EXPECT_EQ(spaced_hex(read_file(device)), r.bytes) << r.model << " " << r.table;
  }
}

TEST(TestReceipt, PrintsThroughTheQueueWithTheJobsFraming) {
  TempDir dir;
  const std::string device = dir.file("printer.out");
  Fixture f(device);
  f.update([](Settings& s) {
    s.tabela_caracteres = 860;
    s.Porta = "211";
  });
  ASSERT_EQ(f.engine->print_test_receipt(f.store.snapshot()), "Realizada com sucesso.");
  const std::string bytes = read_file(device);
  // ESC t 3, the condensed print, the receipt in 860, the end of the framing.
  EXPECT_THAT(bytes, StartsWith("\x1Bt\x03\x1BM1\x0F\r\n" + std::string(48, '=') + "\r\n" +
                                "TESTE DE IMPRESS\x8EO\r\n"));
  EXPECT_THAT(bytes, HasSubstr("\r\n" + to_code_page("ÁÀÂÃ ÉÊ Í ÓÔÕ ÚÜ Ç", 860) + "\r\n" +
                               to_code_page("áàâã éê í óôõ úü ç", 860) + "\r\n"));
  EXPECT_THAT(bytes, HasSubstr("\r\nPorta: 211 (TCP 1211)\r\n"));
  EXPECT_THAT(bytes, HasSubstr("\r\nTabela de caracteres: 860\r\nComando: ESC t 3\r\n"));
  // A plain file tells no state.
  EXPECT_THAT(bytes, ::testing::Not(HasSubstr("Estado:")));
  EXPECT_TRUE(bytes.ends_with("\r\n\x1BM0\x1Bm")) << spaced_hex(bytes.substr(bytes.size() - 8));
  EXPECT_EQ(f.engine->last_job()->status, "Realizada com sucesso.");

  // A printer that cannot be opened: the print's own failure text.
  f.update([&](Settings& s) { s.vimpressora = dir.file("sem/pasta"); });
  EXPECT_THAT(f.engine->print_test_receipt(f.store.snapshot()),
              StartsWith("Erro: Ao abrir dispositivo de impressao.\r"));

  // Page printing: the receipt is the page's text.
  f.update([](Settings& s) {
    s.op_impr = "2";
    s.vimpressora = "Balcao";
  });
  ASSERT_EQ(f.engine->print_test_receipt(f.store.snapshot()), "Realizada com sucesso.");
  ASSERT_EQ(f.page->jobs.size(), 1u);
  EXPECT_THAT(f.page->jobs[0].text, StartsWith(std::string(48, '=') + "\r\nTESTE DE IMPRESSÃO\r\n"));
  EXPECT_THAT(f.page->jobs[0].text,
              HasSubstr("\r\nTabela de caracteres: não se aplica (página)\r\n"));
  EXPECT_EQ(f.page->jobs[0].printer, "Balcao");
}

TEST(RawPrinting, EachPrintReplacesAPlainFile) {
  TempDir dir;
  Fixture f(dir.file("out.txt"), "EPSON", false, false);
  ASSERT_EQ(f.print("uma linha bem comprida\n"), "Realizada com sucesso.");
  ASSERT_EQ(f.print("curta"), "Realizada com sucesso.");
  EXPECT_EQ(read_file(dir.file("out.txt")), "curta\r\n");
}

TEST(RawPrinting, FailuresAnswerWithErroTexts) {
  TempDir dir;
  const std::string file = dir.file("out.txt");
  {  // a path that cannot be opened: the value is never decoded
    Fixture f(dir.file("nao/existe/lp0"));
    EXPECT_EQ(f.methods().print_texto("USER", "PASS", "%ZZ"),
              "Erro: Ao abrir dispositivo de impressao.\rArquivo ou dispositivo não encontrado (" +
                  dir.file("nao/existe/lp0") + ")");
  }
  {  // a bad escape: the device is opened and closed, nothing written
    Fixture f(file);
    test::write_file(file, "old");
    const std::string status = f.methods().print_texto("USER", "PASS", "QQ%3");
    EXPECT_THAT(status, StartsWith("Erro: Codificação de URL inválida"));
    EXPECT_THAT(status, Not(HasSubstr("\r")));
    EXPECT_EQ(read_file(file), "");
  }
  {  // a device that refuses the bytes
    Fixture f("/dev/full");
    EXPECT_EQ(f.print("X"), "Erro: Disco cheio (/dev/full)");
  }
  {  // a path longer than the system takes
    Fixture f(std::string(5000, 'a'));
    EXPECT_THAT(f.print("X"), StartsWith("Erro: Caminho da impressora longo demais"));
  }
  {  // a folder is no printer
    Fixture f(dir.path().string());
    EXPECT_THAT(f.print("X"), StartsWith("Erro: Ao abrir dispositivo de impressao.\r"));
  }
}

// Prints through the engine with the snapshot of `f`; `done` gets the status.
// True when the print ran on this thread.
bool submit(Fixture& f, const std::string& text, std::function<void(std::string)> done) {
  const std::string value = encode_print_value(text);
  return f.engine->submit(
      f.store.snapshot(), [value] { return decode_print_value(value); }, std::move(done));
}

// The first print to a path runs on the worker; once it has found a plain
// file or the null device there, the next runs on the caller's thread. Both
// give the same status and the same bytes.
TEST(RawPrinting, APrintThatRunsHereEndsAsOnTheWorker) {
  TempDir dir;
  const std::string file = dir.file("out.txt");
  struct Row {
    std::string device;
    std::string value;  // as sent
    std::string status;
    std::string bytes;  // in the file after the print
  } rows[] = {
      {file, encode_print_value("linha\n"), "Realizada com sucesso.", "linha\r\n"},
      {file, "QQ%3", "", ""},  // a bad escape: emptied, then the decoding failure
      {"/dev/full", encode_print_value("X"), "Erro: Disco cheio (/dev/full)", ""},
      {"/dev/null", encode_print_value("X"), "Realizada com sucesso.", ""},
  };
  for (const auto& r : rows) {
    Fixture f(r.device, "EPSON", false, false);
    for (const bool here : {false, true}) {
      test::write_file(file, "old");
      std::string status;
      std::thread::id ran_on;
      EXPECT_EQ(f.engine->submit(
                    f.store.snapshot(), [&r] { return decode_print_value(r.value); },
                    [&](std::string s) {
                      status = std::move(s);
                      ran_on = std::this_thread::get_id();
                    }),
                here)
          << r.device << " " << r.value;
      f.engine->wait_idle();
      EXPECT_EQ(ran_on == std::this_thread::get_id(), here) << r.device;
      if (r.status.empty()) {
        EXPECT_THAT(status, StartsWith("Erro: Codificação de URL inválida"));
      } else {
        EXPECT_EQ(status, r.status) << r.device;
      }
      if (r.device == file) {
        EXPECT_EQ(read_file(file), r.bytes) << r.value;
      }
    }
  }
}

// Callers crowd in on a plain file; each job's `done` runs before the next job
// starts, so the file must hold exactly that job's bytes then.
TEST(RawPrinting, EachJobToAPlainFileIsExactWhileCallersCrowdIn) {
  TempDir dir;
  const std::string file = dir.file("out.txt");
  Fixture f(file, "EPSON", false, false);
  ASSERT_EQ(f.print("warm"), "Realizada com sucesso.");
  constexpr int kThreads = 8, kJobs = 40;
  std::atomic<int> exact{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int j = 0; j < kJobs; ++j) {
        const std::string id = "job " + std::to_string(t) + "-" + std::to_string(j);
        const std::string tail(t * 97 + j + 1, 'x');  // every job a length of its own
        const std::string text = id + "\n" + tail;
        const std::string bytes = id + "\r\n" + tail + "\r\n";
        std::promise<void> ended;
        submit(f, text, [&, bytes](std::string status) {
          if (status == "Realizada com sucesso." && read_file(file) == bytes)
            ++exact;
          else
            ADD_FAILURE() << status << " [" << read_file(file) << "] [" << bytes << "]";
          ended.set_value();
        });
        ended.get_future().wait();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(exact, kThreads * kJobs);
}

// A plain file that another writer holds: the caller does not wait for it, the
// file is not emptied under its writer, and the job runs once it is free.
TEST(RawPrinting, APlainFileHeldByAnotherWriterIsWaitedForOnTheWorker) {
  TempDir dir;
  const std::string file = dir.file("out.txt");
  Fixture f(file, "EPSON", false, false);
  ASSERT_EQ(f.print("A"), "Realizada com sucesso.");
  ASSERT_EQ(f.print("B"), "Realizada com sucesso.");
  f.engine->wait_idle();
  auto other = std::make_unique<File>(file, FileOpen::write);
  ASSERT_TRUE(other->try_lock());
  std::promise<std::string> status;
  EXPECT_FALSE(submit(f, "C", [&](std::string s) { status.set_value(std::move(s)); }));
  EXPECT_EQ(read_file(file), "B\r\n");
  other.reset();
  EXPECT_EQ(status.get_future().get(), "Realizada com sucesso.");
  EXPECT_EQ(read_file(file), "C\r\n");
}

// A FIFO where a plain file was: the print goes to the worker with what it
// opened, stalls out there, and the print queued behind it waits its turn.
TEST(RawPrinting, AFifoWhereAPlainFileWasStillStallsOut) {
  TempDir dir;
  const std::string path = dir.file("lp0");
  const std::string next = dir.file("next.txt");
  Fixture f(path, "EPSON", false, false);
  f.engine->set_stall_timeout(std::chrono::milliseconds(300));
  ASSERT_EQ(f.print("A"), "Realizada com sucesso.");
  f.engine->wait_idle();
  std::filesystem::remove(path);
  test::FifoPrinter stuck(path, /*reading=*/false);
  std::promise<std::string> stalled, after;
  std::shared_future<std::string> stalled_status = stalled.get_future().share();
  // More than the pipe holds.
  EXPECT_FALSE(submit(f, std::string(256 * 1024, 'x'),
                      [&](std::string s) { stalled.set_value(std::move(s)); }));
  f.update([&](Settings& s) { s.vimpressora = next; });
  bool in_turn = false;
  EXPECT_FALSE(submit(f, "depois", [&](std::string s) {
    in_turn = stalled_status.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    after.set_value(std::move(s));
  }));
  EXPECT_EQ(stalled_status.get(), "Erro: Tempo esgotado (" + path + ")");
  EXPECT_EQ(after.get_future().get(), "Realizada com sucesso.");
  EXPECT_TRUE(in_turn) << "the job behind the stalled one ran before it ended";
  EXPECT_EQ(read_file(next), "depois\r\n");
}

// What stands at a path changes between prints (the last print's finding
// only orders the open's calls): each print goes to what is there now, a
// plain file always emptied first, whatever the path was before.
TEST(RawPrinting, EachPrintGoesToWhatStandsAtThePathNow) {
  TempDir dir;
  const std::string path = dir.file("lp");
  Fixture f(path, "EPSON", false, false);
  const auto plain_file = [&] {
    std::filesystem::remove(path);
    test::write_file(path, "old bytes, longer than the job");
  };
  const auto null_device = [&] {
    std::filesystem::remove(path);
    std::filesystem::create_symlink("/dev/null", path);
  };
  std::unique_ptr<test::FifoPrinter> fifo;
  const auto pipe = [&] {
    std::filesystem::remove(path);
    fifo = std::make_unique<test::FifoPrinter>(path);
  };
  struct Row {
    std::function<void()> make;
    const char* what;
  } rows[] = {{null_device, "null"}, {plain_file, "file"}, {pipe, "fifo"},   {plain_file, "file"},
              {plain_file, "file"},  {null_device, "null"}, {null_device, "null"}, {pipe, "fifo"},
              {null_device, "null"}, {plain_file, "file"}};
  int n = 0;
  for (const auto& r : rows) {
    r.make();
    const std::string text = "job " + std::to_string(++n);
    ASSERT_EQ(f.print(text), "Realizada com sucesso.") << n << " " << r.what;
    if (std::string(r.what) == "file") {
      EXPECT_EQ(read_file(path), text + "\r\n") << n;
    } else if (std::string(r.what) == "fifo") {
      EXPECT_EQ(fifo->wait_for_bytes(text.size() + 2), text + "\r\n") << n;
      fifo.reset();
    }
  }
}

TEST(RawPrinting, CredentialsAreCheckedExactly) {
  TempDir dir;
  Fixture f(dir.file("out.txt"));
  const std::string v = encode_print_value("X");
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"USER", "pass"}, {"user", "PASS"}, {"USER", "PAS"}, {"USER", "PASSX"}, {"", ""},
           {"USER ", "PASS"}}) {
    const std::string status = f.methods().print_texto(user, password, v);
    EXPECT_THAT(status, StartsWith("Erro: ")) << user << "/" << password;
    EXPECT_THAT(status, Not(HasSubstr(password.empty() ? "\x01" : password)));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.txt"))) << "nothing may be opened";
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

// What a call ends with is told by its outcome, beside the status text the
// client reads.
TEST(RawPrinting, CallsEndWithTheirOutcome) {
  TempDir dir;
  Fixture f(dir.file("out.txt"));
  struct Row {
    const char* user;
    const char* password;
    std::string value;
    CallOutcome outcome;
    const char* status_start;
  };
  for (const auto& r : std::vector<Row>{
           {"USER", "PASS", encode_print_value("X"), CallOutcome::ok, "Realizada com sucesso."},
           {"USER", "pass", encode_print_value("X"), CallOutcome::refused_credentials,
            "Erro: Usuário ou senha inválidos."},
           {"USER", "PASS", "%ZZ", CallOutcome::failed, "Erro: "},
       }) {
    std::promise<CallResult> ended;
    f.methods().print_texto(r.user, r.password, r.value,
                            [&](CallResult result) { ended.set_value(std::move(result)); });
    const CallResult result = ended.get_future().get();
    EXPECT_EQ(result.outcome, r.outcome) << r.status_start;
    EXPECT_THAT(result.status, StartsWith(r.status_start));
    EXPECT_EQ(outcome_of(result.status), r.outcome) << "a client reading the text agrees";
  }
}

TEST(RawPrinting, UpdateprintJsonPrintsTheCarriedValue) {
  TempDir dir;
  const std::string file = dir.file("out.txt");
  Fixture f(file, "EPSON", false, false);
  boost::json::object o;
  o["texto"] = encode_print_value("linha 1\nlinha 2");
  EXPECT_EQ(f.methods().updateprint_json("USER", "PASS", o), "Realizada com sucesso.");
  EXPECT_EQ(read_file(file), "linha 1\r\nlinha 2\r\n");
  EXPECT_EQ(f.methods().updateprint_json("USER", "PASS", boost::json::object{}),
            "Realizada com sucesso.");
  EXPECT_EQ(read_file(file), "");
  test::write_file(file, "old");
  EXPECT_THAT(f.methods().updateprint_json("USER", "PASS", boost::json::parse(R"({"a":1})")),
              StartsWith("Erro: O membro do objeto JSON deve ser um texto"));
  EXPECT_EQ(read_file(file), "") << "raw mode opens the device before decoding";
}

TEST(PrintMode, OnlyExactlyTwoSelectsPagePrinting) {
  TempDir dir;
  const std::string file = dir.file("out.txt");
  Fixture f(file, "EPSON", false, false);
  for (const std::string mode : {"1", "", "3", " 2", "2 "}) {
    f.update([&](Settings& s) { s.op_impr = mode; });
    EXPECT_EQ(f.print("X"), "Realizada com sucesso.");
    EXPECT_EQ(read_file(file), "X\r\n") << "'" << mode << "'";
    std::filesystem::remove(file);
  }
  EXPECT_TRUE(f.page->jobs.empty());
  f.update([](Settings& s) {
    s.op_impr = "2";
    s.vimpressora = "Balcao";
    s.fonte_tam = "14";
    s.mesquerda = "15";
    s.msuperior = "20";
  });
  EXPECT_EQ(f.print("A\rB\n"), "Realizada com sucesso.");
  ASSERT_EQ(f.page->jobs.size(), 1u);
  EXPECT_EQ(f.page->jobs[0].text, "A\r\nB\r\n");
  EXPECT_EQ(f.page->jobs[0].printer, "Balcao");
  EXPECT_EQ(f.page->jobs[0].font_pt, 14);
  EXPECT_EQ(f.page->jobs[0].left_mm, 15);
  EXPECT_EQ(f.page->jobs[0].top_mm, 20);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(PrintMode, PageFailuresAnswerErro) {
  TempDir dir;
  Fixture f(dir.file("out.txt"));
  f.update([](Settings& s) { s.op_impr = "2"; });
  EXPECT_THAT(f.methods().print_texto("USER", "PASS", "QQ%"), StartsWith("Erro: Codificação"));
  f.update([](Settings& s) { s.fonte_tam = "abc"; });
  EXPECT_EQ(f.print("X"), "Erro: 'abc' não é um número inteiro válido");
  EXPECT_TRUE(f.page->jobs.empty()) << "decoding and conversion fail before any page";
  f.update([](Settings& s) { s.fonte_tam = "11"; });
  f.page->fail = true;
  EXPECT_EQ(f.print("X"), "Erro: falha simulada");
}

TEST(PrintQueue, ConcurrentCallsNeverInterleave) {
  TempDir dir;
  test::FifoPrinter printer(dir.file("lp0"));
  Fixture f(printer.path());
  constexpr int kThreads = 16, kJobs = 25;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::atomic<std::size_t> expected_bytes{0};
  const std::string on = "\x1BM1\x0F\r\n", tail = "\x1BM0\x1Bm";
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto methods = f.methods();
      for (int j = 0; j < kJobs; ++j) {
        std::string text;
        for (int line = 0; line < 40; ++line)
          text += "job " + std::to_string(t) + "-" + std::to_string(j) + " linha " +
                  std::to_string(line) + " " + std::string(30, static_cast<char>('a' + t)) + "\n";
        expected_bytes += on.size() + text.size() + 40 + tail.size();  // LF becomes CR LF
        if (methods.print_texto("USER", "PASS", encode_print_value(text)) ==
            "Realizada com sucesso.")
          ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kJobs);
  // Every job is one contiguous block: condensed on, 40 lines of one job, off, cut.
  const std::string data = printer.wait_for_bytes(expected_bytes);
  EXPECT_EQ(data.size(), expected_bytes.load());
  std::set<std::string> seen;
  std::size_t pos = 0;
  while (pos < data.size()) {
    ASSERT_EQ(data.compare(pos, on.size(), on), 0) << "at " << pos;
    const std::size_t end = data.find(tail, pos);
    ASSERT_NE(end, std::string::npos);
    const std::string body = data.substr(pos + on.size(), end - pos - on.size());
    const std::string id = body.substr(4, body.find(' ', 4) - 4);
    for (const auto line : split_lines(body)) ASSERT_THAT(std::string(line), StartsWith("job " + id + " "));
    EXPECT_EQ(split_lines(body).size(), 40u);
    EXPECT_TRUE(seen.insert(id).second) << "job printed twice: " << id;
    pos = end + tail.size();
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kJobs));
}

TEST(PrintQueue, AStuckDeviceTimesOutAndTheNextJobRuns) {
  TempDir dir;
  test::FifoPrinter stuck(dir.file("stuck"), /*reading=*/false);
  Fixture f(stuck.path(), "EPSON", false, false);
  f.engine->set_stall_timeout(std::chrono::milliseconds(300));
  // More than the pipe holds, so the writer has to wait for a reader that never comes.
  const std::string big = encode_print_value(std::string(256 * 1024, 'x'));
  auto methods = f.methods();
  std::string first;
  std::thread t([&] { first = methods.print_texto("USER", "PASS", big); });
  // The stuck job is writing once the pipe holds data; the next job queues behind it.
  while (stuck.pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string file = dir.file("next.txt");
  f.update([&](Settings& s) { s.vimpressora = file; });
  const std::string second = f.print("depois");
  t.join();
  EXPECT_EQ(first, "Erro: Tempo esgotado (" + stuck.path() + ")");
  EXPECT_EQ(second, "Realizada com sucesso.");
  EXPECT_EQ(read_file(file), "depois\r\n");
}
