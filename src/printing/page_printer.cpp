#include "printing/page_printer.hpp"

#include <dlfcn.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "platform/errors.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "printing/lines.hpp"
#include "printing/page_module_abi.hpp"

namespace quenmar {
namespace {

constexpr const char* kTitle = "Previsão de Relatório";

class ModulePagePrinter final : public PagePrinter {
 public:
  ModulePagePrinter(std::string dir, std::string pdf_path)
      : dir_(std::move(dir)), pdf_path_(std::move(pdf_path)) {}

  ~ModulePagePrinter() override {
    // The module's toolkit is released on this (the worker) thread; the
    // library stays loaded, as Qt cannot be unloaded safely.
    if (shutdown_) shutdown_();
  }

  bool print(const PageJob& job, std::string& error) override {
    if (!load(error)) return false;
    QuenmarPageJob c{job.text.c_str(),
                     job.printer.c_str(),
                     kTitle,
                     job.left_mm,
                     job.top_mm,
                     job.font_pt,
                     pdf_path_.empty() ? nullptr : pdf_path_.c_str()};
    char message[1024] = {};
    if (print_(&c, message, sizeof message)) return true;
    error = message;
    return false;
  }

 private:
  bool load(std::string& error) {
    if (print_) return true;
    const std::string path =
        (dir_.empty() ? executable_dir() : dir_ + "/") + QUENMAR_PAGE_MODULE_NAME;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      error = std::string("Módulo de impressão gráfica indisponível (") + path +
              "): " + (why ? why : "");
      return false;
    }
    print_ = reinterpret_cast<quenmar_page_print_fn>(::dlsym(handle, QUENMAR_PAGE_PRINT_SYMBOL));
    shutdown_ =
        reinterpret_cast<quenmar_page_shutdown_fn>(::dlsym(handle, QUENMAR_PAGE_SHUTDOWN_SYMBOL));
    if (!print_) {
      error = "Módulo de impressão gráfica inválido (" + path + ")";
      return false;
    }
    return true;
  }

  std::string dir_;
  std::string pdf_path_;
  quenmar_page_print_fn print_ = nullptr;
  quenmar_page_shutdown_fn shutdown_ = nullptr;
};

}  // namespace

std::unique_ptr<PagePrinter> make_module_page_printer(std::string module_dir,
                                                      std::string pdf_path) {
  return std::make_unique<ModulePagePrinter>(std::move(module_dir), std::move(pdf_path));
}

double parse_locale_decimal(const std::string& text) {
  // The decimal separator of the environment's locale, read without
  // changing the process-wide locale.
  char sep = '.';
  if (locale_t loc = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0))) {
    if (const char* dp = ::nl_langinfo_l(RADIXCHAR, loc); dp && dp[0]) sep = dp[0];
    ::freelocale(loc);
  }
  const std::string t = trim_blanks(text);
  const std::invalid_argument bad("'" + text + "' não é um número válido");
  if (t.empty()) throw bad;
  std::string c_form;  // the same number with '.' as separator, for strtod in "C"
  bool digits = false, point = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char ch = t[i];
    if (ch >= '0' && ch <= '9') {
      digits = true;
      c_form += ch;
    } else if (ch == sep && !point) {
      point = true;
      c_form += '.';
    } else if ((ch == '-' || ch == '+') && i == 0) {
      c_form += ch;
    } else {
      throw bad;
    }
  }
  if (!digits) throw bad;
  locale_t c = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  const double v = ::strtod_l(c_form.c_str(), nullptr, c);
  ::freelocale(c);
  return v;
}

int parse_whole_number(const std::string& text) {
  if (const auto v = parse_int<std::int32_t>(trim_blanks(text))) return *v;
  throw std::invalid_argument("'" + text + "' não é um número inteiro válido");
}

bool imprime(const std::string& value, std::string& erro, const Settings& settings,
             PagePrinter& printer) {
  erro.clear();
  try {
    PageJob job;
    for (const auto line : split_lines(value)) {
      job.text.append(line);
      job.text += "\r\n";
    }
    job.left_mm = parse_locale_decimal(settings.mesquerda);
    job.top_mm = parse_locale_decimal(settings.msuperior);
    job.font_pt = parse_whole_number(settings.fonte_tam);
    job.printer = settings.vimpressora;
    std::string message;
    if (printer.print(job, message)) return true;
    erro = "Erro: " + message;
  } catch (const std::exception& e) {
    erro = "Erro: " + failure_text(e);
  }
  return false;
}

}  // namespace quenmar
