// Page printing through the real page module: rendering to a PDF file, and
// printing on the PDF queues of a real CUPS (tools/with-cups.sh).
#include <dlfcn.h>
#include <locale.h>
#include <stdio.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "database/client_library.hpp"
#include "printing/page_module_abi.hpp"
#include "printing/page_printer.hpp"
#include "printing/print_engine.hpp"
#include "support/settings_support.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Makes one shell word of any path. A quote inside closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command and returns what it wrote on its standard output.
std::string output_of(const std::string& command) {
  // Stays empty if the command cannot start or prints nothing. The exit status is dropped, so
  // callers have to judge by the text.
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Pages count from 1, and 0 means the whole document. The output is forced to UTF-8 so that
// accents compare equal to the literals in these tests.
std::string pdf_text(const std::string& pdf, int page = 0) {
  const std::string pages =
      page > 0 ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
  return output_of("pdftotext -enc UTF-8" + pages + " " + quoted(pdf) + " - 2>/dev/null");
}

// Answers 0 when pdfinfo fails or gives no page count, which also covers a missing file.
int pdf_pages(const std::string& pdf) {
  std::smatch m;
  const std::string info = output_of("pdfinfo " + quoted(pdf) + " 2>/dev/null");
  return std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))")) ? std::stoi(m[1]) : 0;
}

// Drops empty lines and the lone form feed that pdftotext writes after a page, so the last entry
// of a page is its footer.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line != "\f") lines.push_back(line);
  return lines;
}

// The text of the multi-page tests: 150 numbered lines, one paragraph that
// wraps at its blanks and one word too wide for a line.
struct LongText {
  LongText() {
    for (int i = 1; i <= 150; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "Linha %03d ação R$ 1,00", i);
      text += line;
      text += "\r\n";
      if (i == 70) {
        // The numbers 10 to 49 make each word 9 characters, 10 with its blank. Eight words fit in
        // 83 characters and a ninth would end at 89, so the paragraph must wrap.
        for (int w = 0; w < 40; ++w) text += "palavra" + std::to_string(10 + w) + " ";
        text += "\r\n" + std::string(120, '=') + "\r\n";
      }
    }
  }
  // Checks what pdftotext extracted from the whole document.
  void expect_in(const std::string& pdf) const {
    const int pages = pdf_pages(pdf);
    EXPECT_GE(pages, 3);
    // These counters run on from page to page, so text lost, repeated or swapped at a page break
    // shows up in them.
    int next = 1, words = 10;
    std::size_t equals = 0;
    for (int page = 1; page <= pages; ++page) {
      // Read one page at a time, so that each footer can be checked as the last line of its own
      // page.
      const auto lines = lines_of(pdf_text(pdf, page));
      // A failure here leaves expect_in() only; the calling test goes on with its next statement.
      ASSERT_FALSE(lines.empty()) << "page " << page;
      EXPECT_EQ(lines.back(), "Página " + std::to_string(page));
      for (const auto& line : lines) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "Linha %03d ação R$ 1,00", next);
        // A numbered line is accepted only when its turn has come. One that is missing or out of
        // order stops the count, and those after it end in the last branch as unexpected.
        if (line == expected) {
          ++next;
        } else if (line.rfind("palavra", 0) == 0) {
          // Wrapped at blanks: whole words only, within the label's width
          // (83 characters of 11-point Courier in 194.2 mm).
          EXPECT_LE(line.size(), 83u) << line;
          // The count goes on from the previous line, so the wrapped paragraph is checked as one
          // sequence of words.
          std::istringstream in(line);
          for (std::string word; in >> word; ++words)
            EXPECT_EQ(word, "palavra" + std::to_string(words));
        } else if (line.find_first_not_of('=') == std::string::npos) {
          // Only the total is kept: the pieces must add up to 120, wherever the word was broken.
          equals += line.size();
        } else {
          // The footer itself also arrives here and passes; anything else is reported.
          EXPECT_EQ(line, "Página " + std::to_string(page)) << "unexpected line";
        }
      }
    }
    EXPECT_EQ(next, 151) << "every numbered line, in order";
    EXPECT_EQ(words, 50) << "every word of the wrapped paragraph, in order";
    EXPECT_EQ(equals, 120u) << "the over-wide word, broken but whole";
  }
  std::string text;
};

// Looks for part of the name only, because a font embedded as a subset is listed with a tag in
// front of its name.
void expect_report_fonts(const std::string& pdf) {
  const std::string fonts = output_of("pdffonts " + quoted(pdf) + " 2>/dev/null");
  EXPECT_THAT(fonts, HasSubstr("LiberationMono-Bold")) << fonts;
  EXPECT_THAT(fonts, HasSubstr("LiberationSans")) << fonts;
}

// The same file that make_module_page_printer() loads when given QUENMAR_BIN_DIR, which lets
// last_job_id() find the copy already in memory.
std::string module_path() {
  return std::string(QUENMAR_BIN_DIR) + "/libquenmar_page.so";
}

}  // namespace

TEST(PagePrintingPdf, FlowsLongTextOntoPagesWithFootersThroughTheEngine) {
  TempDir dir;
  const std::string pdf = dir.file("report.pdf");
  // With a path as second argument the printer writes a PDF there; without it, the job goes to a
  // CUPS queue.
  PrintEngine engine(make_module_page_printer(QUENMAR_BIN_DIR, pdf));
  const LongText text;
  EXPECT_EQ(engine.run(std::make_shared<Settings>(test::page_settings()), [&] { return text.text; }),
            "Realizada com sucesso.");
  text.expect_in(pdf);
  expect_report_fonts(pdf);
  // The title and paper come from the file's own data. 612 x 792 points is 8.5 x 11 inches, or
  // 215.9 mm wide, the paper width the layout works with.
  const std::string info = output_of("pdfinfo " + quoted(pdf));
  EXPECT_THAT(info, HasSubstr("Previsão de Relatório"));
  EXPECT_THAT(info, HasSubstr("612 x 792 pts (letter)"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "no temporary file left beside the PDF";
}

TEST(PagePrintingPdf, EmptyTextPrintsOnlyTheFooter) {
  TempDir dir;
  const std::string pdf = dir.file("empty.pdf");
  auto printer = make_module_page_printer(QUENMAR_BIN_DIR, pdf);
  // Starts with a value so that the check below proves that a successful imprime() clears it.
  std::string erro = "x";
  ASSERT_TRUE(imprime("", erro, test::page_settings(), *printer)) << erro;
  EXPECT_EQ(erro, "");
  EXPECT_EQ(pdf_pages(pdf), 1);
  EXPECT_EQ(lines_of(pdf_text(pdf)), std::vector<std::string>{"Página 1"});
}

// Bad numbers fail with "Erro: " and the reason, and nothing is written.
TEST(PagePrintingPdf, RefusesBadSettingsAndWritesNothing) {
  // The numbers are text, as the settings hold them, so a row can fail in parsing or in the
  // layout's limits. In the last row 500 points is an accepted size, but it is about 176 mm, and a
  // 200 mm top margin leaves less than 80 mm of a letter page.
  struct Row {
    std::string fonte_tam, mesquerda, msuperior, message;
  } rows[] = {
      {"abc", "10", "10", "'abc' não é um número inteiro válido"},
      {"0", "10", "10", "Tamanho de fonte inválido: 0"},
      {"501", "10", "10", "Tamanho de fonte inválido: 501"},
      {"11", "dez", "10", "'dez' não é um número válido"},
      {"11", "-5", "10", "Margem esquerda inválida: -5 mm"},
      {"11", "210", "10", "Margem esquerda inválida: 210 mm"},
      {"11", "10", "270", "Margem superior inválida: 270 mm"},
      {"500", "10", "200", "Fonte de 500 pontos grande demais para a área de texto"},
  };
  TempDir dir;
  const std::string pdf = dir.file("never.pdf");
  // One printer serves all the rows, so a refusal must not change the answer to the next one.
  auto printer = make_module_page_printer(QUENMAR_BIN_DIR, pdf);
  for (const auto& r : rows) {
    // A fresh copy for each row, so that one row's bad value does not reach the next.
    Settings s = test::page_settings();
    s.fonte_tam = r.fonte_tam;
    s.mesquerda = r.mesquerda;
    s.msuperior = r.msuperior;
    std::string erro;
    EXPECT_FALSE(imprime("texto", erro, s, *printer));
    // Only the start is compared, since the message may go on, for example with the accepted
    // range.
    EXPECT_THAT(erro, StartsWith("Erro: " + r.message)) << r.fonte_tam << r.mesquerda;
  }
  // Checks the whole folder and not just the PDF's name, so a leftover temporary file fails the
  // test as well.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The left margin is read with the locale's decimal separator: under a comma
// locale "10,5" moves the text 0.5 mm right of where "10" puts it.
TEST(PagePrintingPdf, LeftMarginUsesTheLocaleDecimalComma) {
  TempDir dir;
  // The system's pt_BR.UTF-8 when installed, else one built into the test's folder.
  const std::string locales = dir.file("locales");
  // Only asks whether the locale exists: newlocale() returns 0 if it does not, and the handle is
  // freed at once.
  locale_t system_locale = ::newlocale(LC_NUMERIC_MASK, "pt_BR.UTF-8", static_cast<locale_t>(0));
  const bool installed = system_locale != static_cast<locale_t>(0);
  if (installed) {
    ::freelocale(system_locale);
  } else {
    // localedef does not create missing parent folders, so this one must be there before it runs.
    std::filesystem::create_directory(locales);
    if (std::system(
            ("localedef -i pt_BR -f UTF-8 " + quoted(locales + "/pt_BR.UTF-8") + " >/dev/null 2>&1")
                .c_str()) != 0 ||
        !std::filesystem::exists(locales + "/pt_BR.UTF-8/LC_NUMERIC"))
      GTEST_SKIP() << "cannot build the pt_BR.UTF-8 locale (localedef and the locales package)";
  }

  // Puts the environment back when the test ends, also when an ASSERT returns early. The
  // environment belongs to the whole process, so a change left behind would reach later tests.
  struct EnvGuard {
    // An empty optional marks a variable that was not set, so it is removed again and not left as
    // an empty string.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const std::string& name, const char* value) {
      const char* old = std::getenv(name.c_str());
      // Copied before the change, because setenv() may invalidate the pointer that getenv()
      // returned.
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
    }
    ~EnvGuard() {
      // Undone in reverse, so a name set twice ends with its oldest value.
      for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1)
                   : ::unsetenv(it->first.c_str());
    }
  } env;
  // Tells glibc where the locale built above is. With an installed locale the usual search path
  // must stay.
  if (!installed) env.set("LOCPATH", locales.c_str());
  // LC_ALL outranks LC_NUMERIC, so it has to go for the next line to have any effect.
  env.set("LC_ALL", nullptr);
  env.set("LC_NUMERIC", "pt_BR.UTF-8");
  // Confirms that the comma is in force before any page is printed; otherwise the positions below
  // would mean nothing.
  ASSERT_DOUBLE_EQ(parse_locale_decimal("10,5"), 10.5);

  // Prints one word with the given margin and returns its left edge in points. The result is -1 if
  // printing was refused or no word was found; erro tells the two apart.
  const auto first_word_x = [&](const std::string& margin, std::string& erro) -> double {
    // The margin is part of the name, so each call has its own file.
    const std::string pdf = dir.file("m" + margin + ".pdf");
    auto printer = make_module_page_printer(QUENMAR_BIN_DIR, pdf);
    Settings s = test::page_settings();
    s.mesquerda = margin;
    if (!imprime("Margem", erro, s, *printer)) return -1;
    std::smatch m;
    const std::string bbox = output_of("pdftotext -bbox " + quoted(pdf) + " -");
    // The raw string needs its own delimiter because the pattern contains a parenthesis followed
    // by a quote, which would end a plain one.
    return std::regex_search(bbox, m, std::regex(R"re(<word xMin="([0-9.]+)")re")) ? std::stod(m[1])
                                                                                   : -1;
  };
  std::string erro;
  const double at_10 = first_word_x("10", erro);
  ASSERT_EQ(erro, "");
  const double at_10_5 = first_word_x("10,5", erro);
  ASSERT_EQ(erro, "");
  // Half a millimetre is 0.5 / 25.4 * 72, about 1.42 points, far more than the tolerance of 0.05.
  EXPECT_NEAR(at_10_5 - at_10, 0.5 / 25.4 * 72, 0.05);  // points
  // 11.06 mm is about 31.35 points.
  EXPECT_NEAR(at_10, (10 + 1.06) / 25.4 * 72, 0.05) << "margin plus the label's offset";

  // The point is not the decimal separator here, so the value is refused and not read as 10.5 or
  // 105.
  EXPECT_EQ(first_word_x("10.5", erro), -1);
  EXPECT_EQ(erro, "Erro: '10.5' não é um número válido");
}

// A module that cannot be loaded, or one without the page entry table (here
// our database module), fails the page with a message naming it; nothing is
// written.
TEST(PagePrintingPdf, AMissingOrForeignModuleAnswersWithItsPath) {
  TempDir dir;
  // The name the printer looks for in the folder it is given; each row plants a different file
  // under it.
  const std::string module = dir.file("libquenmar_page.so");
  const std::string pdf = dir.file("never.pdf");
  const std::string unavailable = "Módulo de impressão gráfica indisponível (" + module + "): ";
  // The order matters: the first row needs the file to be absent, and the later ones leave one
  // behind.
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string message;  // the start of it
  } rows[] = {
      {"missing", [] {}, unavailable},
      {"not a library", [&] { test::write_file(module, "texto"); }, unavailable},
      {"no entry table",
       [&] {
         // A real library, but not the page module: zlib, which the server links.
         std::filesystem::copy_file(multiarch_library_dir() + "/libz.so.1", module,
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "Módulo de impressão gráfica inválido (" + module + ")"},
  };
  // Only the text is filled in; the other fields keep their defaults.
  PageJob job;
  job.text = "texto";
  for (const auto& r : rows) {
    r.plant();
    std::string error;
    // A new printer for each row, created after planting, so it meets the file that belongs to
    // that row.
    EXPECT_FALSE(make_module_page_printer(dir.path().string(), pdf)->print(job, error)) << r.name;
    EXPECT_THAT(error, StartsWith(r.message)) << r.name;
    EXPECT_FALSE(std::filesystem::exists(pdf)) << r.name;
  }
}

// Without a scheduler the page fails with CUPS's reason and nothing waits.
TEST(PagePrintingPdf, NoSchedulerAnswersErro) {
  TempDir dir;
  const char* old = std::getenv("CUPS_SERVER");
  // Copied before setenv(), and empty if the variable was not set, so that it can be restored or
  // removed afterwards.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("CUPS_SERVER", dir.file("no-cupsd.sock").c_str(), 1);
  // Declared outside the block so that it outlives the engine, which is destroyed before
  // CUPS_SERVER is put back.
  std::string status;
  {
    // A fresh worker thread: libcups reads CUPS_SERVER once per thread.
    PrintEngine engine(make_module_page_printer(QUENMAR_BIN_DIR));
    status = engine.run(std::make_shared<Settings>(test::page_settings("PDF")),
                        [] { return std::string("texto"); });
  }
  saved ? ::setenv("CUPS_SERVER", saved->c_str(), 1) : ::unsetenv("CUPS_SERVER");
  // The start of the message and the socket's name are checked apart, which leaves the rest of the
  // address and the reason open.
  EXPECT_THAT(status, StartsWith("Erro: Servidor de impressão (CUPS) indisponível em "));
  EXPECT_THAT(status, HasSubstr("no-cupsd.sock"));
}

namespace {

// The page queues of tools/with-cups.sh.
class PagePrintingCups : public ::testing::Test {
 protected:
  // Skipping in SetUp() keeps the test's body from running, so the tests below can count on the
  // queues.
  void SetUp() override {
    if (!std::getenv("QUENMAR_CUPS"))
      GTEST_SKIP() << "no CUPS with the PDF queues: run under tools/with-cups.sh as root";
    pdf_dir_ = std::getenv("QUENMAR_CUPS_PDF_DIR") ? std::getenv("QUENMAR_CUPS_PDF_DIR") : "";
    // Two seconds of slack, so that a file whose time was rounded down still counts as written
    // during this test.
    start_ = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(2);
  }

  // The id of the job that the module submitted last (0 before any).
  static int last_job_id() {
    // RTLD_NOLOAD gives a handle only if the module is already in memory. The number is thus read
    // from the copy that printed, and a module not yet loaded answers 0.
    void* module = ::dlopen(module_path().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!module) return 0;
    const auto entry =
        reinterpret_cast<quenmar_page_api_fn>(::dlsym(module, QUENMAR_PAGE_API_SYMBOL));
    // Read before dlclose(), while the handle still keeps the module and its table in memory.
    const int id = entry ? entry()->last_job_id() : 0;
    ::dlclose(module);
    return id;
  }

  // Waits for the job to complete; returns the queue that printed it.
  static std::string completed_queue(int job) {
    // lpstat shows a job as queue-number, such as Balcao-PDF-12. The dash in the suffix keeps job
    // 2 from matching job 12.
    const std::string suffix = "-" + std::to_string(job);
    // Up to 300 tries 50 ms apart, so at least 15 seconds before giving up.
    for (int i = 0; i < 300; ++i) {
      std::istringstream in(output_of("LC_ALL=C lpstat -W completed -o 2>/dev/null"));
      for (std::string line; std::getline(in, line);) {
        const std::string id = line.substr(0, line.find(' '));
        if (id.size() > suffix.size() &&
            id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0)
          return id.substr(0, id.size() - suffix.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Gave up waiting. The empty name then fails the caller's comparison with a real queue.
    return {};
  }

  // The PDF that cups-pdf wrote for the job in this test.
  std::string job_pdf(int job) const {
    // The text before the number keeps job 7 from matching job 17.
    const std::string suffix = "-job_" + std::to_string(job) + ".pdf";
    // The time is compared as well as the name, since an older file may end in the same job
    // number.
    for (const auto& e : std::filesystem::directory_iterator(pdf_dir_)) {
      const std::string name = e.path().filename().string();
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          e.last_write_time() >= start_)
        return e.path().string();
    }
    return {};
  }

  // Empty if lpstat reports no default destination.
  static std::string default_queue() {
    std::smatch m;
    const std::string d = output_of("LC_ALL=C lpstat -d 2>/dev/null");
    return std::regex_search(d, m, std::regex(R"(destination: (\S+))")) ? std::string(m[1]) : "";
  }

  std::string pdf_dir_;
  std::filesystem::file_time_type start_;
};

}  // namespace

TEST_F(PagePrintingCups, PrintsLongTextThroughTheEngineOnTheDefaultQueue) {
  PrintEngine engine(make_module_page_printer(QUENMAR_BIN_DIR));
  const LongText text;
  // Still 0 if the module has not been loaded yet, so the comparison below also holds for the
  // first job.
  const int before = last_job_id();
  ASSERT_EQ(engine.run(std::make_shared<Settings>(test::page_settings()), [&] { return text.text; }),
            "Realizada com sucesso.");
  const int job = last_job_id();
  // A higher number shows that this run submitted a job of its own and that an older one is not
  // being examined.
  ASSERT_GT(job, before);
  // This waits for the job to complete, so it has to come before the search for its PDF.
  EXPECT_EQ(completed_queue(job), default_queue());
  const std::string pdf = job_pdf(job);
  ASSERT_FALSE(pdf.empty()) << "no cups-pdf output for job " << job << " in " << pdf_dir_;
  // cups-pdf names its file after the job's title.
  EXPECT_THAT(pdf, HasSubstr("de_Relat"));
  text.expect_in(pdf);
  expect_report_fonts(pdf);
  std::filesystem::remove(pdf);
}

// Case-sensitive substring of the alphabetical queue list; the last match
// wins; no match or an empty name prints on the default queue.
TEST_F(PagePrintingCups, ChoosesTheQueueByPartOfItsName) {
  // An empty name would equal what completed_queue() returns when it gives up, so without a
  // default queue the test must stop here.
  const std::string fallback = default_queue();
  ASSERT_FALSE(fallback.empty());
  struct Row {
    std::string printer, queue;
  } rows[] = {
      {"Balcao", "Balcao-PDF"},  // one match
      {"-PDF", "Cozinha-PDF"},   // Balcao-PDF and Cozinha-PDF: the later one
      {"balcao", fallback},      // only when case is ignored
      {"", fallback},
  };
  auto printer = make_module_page_printer(QUENMAR_BIN_DIR);
  for (const auto& r : rows) {
    std::string erro;
    // The text carries the row's printer name, which ties the PDF found below to this row.
    ASSERT_TRUE(imprime("Fila [" + r.printer + "]", erro, test::page_settings(r.printer), *printer))
        << erro;
    const int job = last_job_id();
    EXPECT_EQ(completed_queue(job), r.queue) << "vimpressora \"" << r.printer << "\"";
    const std::string pdf = job_pdf(job);
    ASSERT_FALSE(pdf.empty()) << "job " << job;
    EXPECT_THAT(pdf_text(pdf), HasSubstr("Fila [" + r.printer + "]"));
    std::filesystem::remove(pdf);
  }
}

// tools/with-cups.sh sets up the queue Recusa refusing jobs.
TEST_F(PagePrintingCups, QueueRefusingJobsAnswersErroWithCupsReason) {
  // Makes sure the queue really refuses jobs; otherwise the failure expected below would have no
  // cause.
  ASSERT_THAT(output_of("LC_ALL=C lpstat -a Recusa 2>&1"), HasSubstr("not accepting"));
  auto printer = make_module_page_printer(QUENMAR_BIN_DIR);
  std::string erro;
  EXPECT_FALSE(imprime("recusado", erro, test::page_settings("Recusa"), *printer));
  const std::string prefix = "Erro: A impressora \"Recusa\" não aceitou o trabalho: ";
  EXPECT_THAT(erro, StartsWith(prefix));
  // CUPS words the reason itself, so only its presence is checked.
  EXPECT_GT(erro.size(), prefix.size()) << "CUPS's reason follows";
  EXPECT_EQ(output_of("LC_ALL=C lpstat -o Recusa 2>/dev/null"), "") << "no job left queued";
}
