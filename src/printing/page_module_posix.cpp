// The POSIX page printer: the page module (Qt + libcups), loaded on the first
// page so that a process printing only raw receipts never loads Qt.
#include "platform/module.hpp"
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
    if (api_) api_->shutdown();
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
    if (api_->print(&c, message, sizeof message)) return true;
    error = message;
    return false;
  }

 private:
  bool load(std::string& error) {
    if (api_) return true;
    const std::string path =
        (dir_.empty() ? executable_dir() : dir_ + "/") + QUENMAR_PAGE_MODULE_NAME;
    std::string why;
    void* handle = load_module(path, why);
    if (!handle) {
      error = "Módulo de impressão gráfica indisponível (" + path + "): " + why;
      return false;
    }
    const auto entry =
        reinterpret_cast<quenmar_page_api_fn>(module_symbol(handle, QUENMAR_PAGE_API_SYMBOL));
    const QuenmarPageApi* api = entry ? entry() : nullptr;
    if (!api || api->version != QUENMAR_PAGE_API_VERSION) {
      error = "Módulo de impressão gráfica inválido (" + path + ")";
      return false;
    }
    api_ = api;
    return true;
  }

  std::string dir_;
  std::string pdf_path_;
  const QuenmarPageApi* api_ = nullptr;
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
