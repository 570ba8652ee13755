// The page-printing module's entry points: the report painted by Qt into a
// PDF, handed to CUPS (or written to a file when the job asks for one).
#include <QCoreApplication>
#include <QGuiApplication>
#include <QObject>
#include <QString>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "printing/page/cups_submit.hpp"
#include "printing/page/page_render.hpp"
#include "printing/page_module_abi.hpp"

namespace {

// What the module created and owns; Qt keeps references to argc and argv for
// the application's life, hence the statics.
int g_argc = 1;
char g_arg0[] = "quenmar";
char* g_argv[] = {g_arg0, nullptr};
QGuiApplication* g_app = nullptr;
std::string g_runtime_dir;
// The id of the last job handed to CUPS, for tests and diagnostics.
std::atomic<int> g_last_job_id{0};

// Qt wants a private runtime folder; a fresh one under the temporary folder
// when the environment names none.
void provide_runtime_dir() {
  if (std::getenv("XDG_RUNTIME_DIR")) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quenmar-runtime-XXXXXX";
  if (!::mkdtemp(pattern.data()))  // mkdtemp makes it 0700
    throw std::runtime_error("Não foi possível criar a pasta temporária do Qt (" + pattern +
                             "): " + std::strerror(errno));
  g_runtime_dir = pattern;
  ::setenv("XDG_RUNTIME_DIR", g_runtime_dir.c_str(), 0);
}

// The Qt application the painting needs: the program's own when it has one
// (the desktop program), otherwise one created here, on the print thread, on
// the first page only.
void ensure_application() {
  if (QCoreApplication* existing = QCoreApplication::instance()) {
    if (!qobject_cast<QGuiApplication*>(existing))
      throw std::runtime_error(
          "A aplicação Qt do programa não oferece fontes (falta QGuiApplication)");
    if (existing == g_app && QThread::currentThread() != g_app->thread())
      throw std::runtime_error("Impressão gráfica chamada fora da thread de impressão");
    return;
  }
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  provide_runtime_dir();
  // Qt applies the environment's locale to the whole process; the rest of
  // the program keeps the one it had.
  const char* current = std::setlocale(LC_ALL, nullptr);
  const std::string saved = current ? current : "C";
  g_app = new QGuiApplication(g_argc, g_argv);
  std::setlocale(LC_ALL, saved.c_str());
  // Qt counts this thread, the first to use it, as its main thread and drops
  // one more reference to the thread's data at process exit, after the
  // thread has ended and before the platform plugin (made on this thread)
  // is destroyed: without a reference of our own that last destruction
  // would use freed memory. A QObject made here holds one; it is never freed
  // (and stays reachable, so leak checkers do not count it).
  static auto* anchors = new std::vector<QObject*>;
  anchors->push_back(new QObject);
}

void write_pdf_file(const char* path, const QByteArray& pdf) {
  // Replaced whole, so a failure leaves neither a partial PDF nor a temporary
  // file; private to its owner.
  try {
    quenmar::replace_file(path,
                          std::string_view(pdf.constData(), static_cast<std::size_t>(pdf.size())));
  } catch (const std::system_error& e) {
    throw std::runtime_error("Não foi possível gravar o PDF em \"" + std::string(path) +
                             "\": " + quenmar::system_message(e.code()));
  }
}

// Copies `message` into the caller's buffer, cut at a character boundary.
void copy_message(const char* message, char* error, std::size_t error_size) {
  if (!error || error_size == 0) return;
  std::size_t n = std::strlen(message);
  if (n >= error_size) {
    n = error_size - 1;
    while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(error, message, n);
  error[n] = '\0';
}

int print_page(const QuenmarPageJob* job, char* error, std::size_t error_size) {
  try {
    if (!job || !job->text || !job->printer || !job->title)
      throw std::invalid_argument("Trabalho de impressão gráfica incompleto");
    ensure_application();
    quenmar::ReportInput input;
    input.text = QString::fromUtf8(job->text);
    input.title = QString::fromUtf8(job->title);
    input.left_mm = job->left_mm;
    input.top_mm = job->top_mm;
    input.font_pt = job->font_pt;
    const QByteArray pdf = quenmar::render_report(input);
    if (job->pdf_path) {
      write_pdf_file(job->pdf_path, pdf);
    } else {
      g_last_job_id = quenmar::submit_pdf(std::string_view(pdf.constData(), pdf.size()),
                                          job->printer, job->title);
    }
    return 1;
  } catch (const std::exception& e) {
    copy_message(e.what(), error, error_size);
  } catch (...) {
    copy_message("Falha desconhecida na impressão gráfica", error, error_size);
  }
  return 0;
}

void shutdown() {
  // Only what this module created; a program's own application stays. Qt
  // must not be torn down from another thread: then it is left as it is.
  if (g_app && QThread::currentThread() != g_app->thread()) return;
  delete g_app;
  g_app = nullptr;
  if (!g_runtime_dir.empty()) {
    ::rmdir(g_runtime_dir.c_str());
    ::unsetenv("XDG_RUNTIME_DIR");
    g_runtime_dir.clear();
  }
}

int last_job_id() {
  return g_last_job_id.load();
}

constexpr QuenmarPageApi kApi = {QUENMAR_PAGE_API_VERSION, print_page, shutdown, last_job_id};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuenmarPageApi* quenmar_page_api(void) {
  return &kApi;
}
