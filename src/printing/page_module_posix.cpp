// The POSIX page printer: the page module (Qt + libcups), loaded with dlopen
// on the first page so that a process printing only raw receipts never loads
// Qt.
#include <dlfcn.h>

#include "platform/paths.hpp"
#include "printing/page_module_abi.hpp"
#include "printing/page_printer.hpp"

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

std::unique_ptr<PagePrinter> make_system_page_printer() {
  return make_module_page_printer();
}

}  // namespace quenmar
