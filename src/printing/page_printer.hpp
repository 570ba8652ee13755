#pragma once
// Page printing ("imprime"): the text as Letter pages on a printer of the
// system (a CUPS queue on POSIX, the spooler through GDI on Windows).
#include <memory>
#include <string>
#include <vector>

#include "settings/settings.hpp"

namespace quenmar {

// A page job as the core hands it over (numbers already converted).
struct PageJob {
  std::string text;     // lines joined with CR LF
  std::string printer;  // part of a queue name
  double left_mm = 10;
  double top_mm = 10;
  int font_pt = 11;
};

// What prints a page. The production one loads the page module on first use.
class PagePrinter {
 public:
  virtual ~PagePrinter() = default;
  // Returns true when printed; false with a message (without "Erro: ").
  virtual bool print(const PageJob& job, std::string& error) = 0;
};

// The system's page printer: the page module on POSIX, GDI on Windows. Not
// thread-safe: call from the print worker only.
std::unique_ptr<PagePrinter> make_system_page_printer();

// POSIX: loads libquenmar_page.so from `module_dir` (empty: the executable's
// folder) on the first page; with `pdf_path` the PDF is written there
// instead of printed.
std::unique_ptr<PagePrinter> make_module_page_printer(std::string module_dir = {},
                                                      std::string pdf_path = {});

// The printer for `part` among `printers` in the system's order: every name
// that contains `part` (case-sensitive) becomes the choice, so the last match
// wins; an empty `part` matches nothing. Empty when nothing matches (the
// default printer then serves).
std::string choose_printer(const std::vector<std::string>& printers, const std::string& part);

// Prints `value` as a page with the settings of the moment. Returns true with
// `erro` empty, or false with "Erro: " and the message. Never throws.
bool imprime(const std::string& value, std::string& erro, const Settings& settings,
             PagePrinter& printer);

// Reads a decimal number with the process locale's decimal separator
// (LC_NUMERIC of the environment); throws std::invalid_argument.
double parse_locale_decimal(const std::string& text);
// Reads a whole number; throws std::invalid_argument.
int parse_whole_number(const std::string& text);

}  // namespace quenmar
