/*
 * Turns a text and the settings' strings into a page job and reports failures as text. imprime
 * ends each line with CR LF, converts margins and font size through the two parsers, and calls the
 * printer only once all have succeeded. The parsers throw on bad input, which imprime catches and
 * puts in erro. choose_printer is separate: imprime passes the name part on unresolved.
 */
#include "printing/page_printer.hpp"

#include <cstdint>
#include <stdexcept>

#include "platform/errors.hpp"
#include "platform/locale.hpp"
#include "platform/text.hpp"
#include "printing/lines.hpp"

namespace quenmar {
std::string choose_printer(const std::vector<std::string>& printers, const std::string& part) {
  std::string chosen;
  // find() matches an empty part in every name, so without this return the last printer would be
  // chosen.
  if (part.empty()) return chosen;
  for (const auto& name : printers)
    if (name.find(part) != std::string::npos) chosen = name;
  return chosen;
}

double parse_locale_decimal(const std::string& text) {
  const char sep = user_decimal_separator();
  const std::string t = trim_blanks(text);
  const std::invalid_argument bad("'" + text + "' não é um número válido");
  if (t.empty()) throw bad;
  // Whole digits, then at most one separator and its fraction digits; read
  // here rather than by strtod, whose separator is the process's locale's.
  bool digits = false, point = false, negative = false;
  double value = 0, scale = 1;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char ch = t[i];
    if (ch >= '0' && ch <= '9') {
      digits = true;
      if (point) {
        scale /= 10;
        // With a comma as separator, "12,5" has value 12 and scale 1 at the 5; scale drops to 0.1
        // and 0.5 is added.
        value += (ch - '0') * scale;
      } else {
        value = value * 10 + (ch - '0');
      }
    } else if (ch == sep && !point) {
      point = true;
    } else if ((ch == '-' || ch == '+') && i == 0) {
      negative = ch == '-';
    } else {
      throw bad;
    }
  }
  // Rejects a lone sign or separator; a digit on either side of the separator is enough.
  if (!digits) throw bad;
  return negative ? -value : value;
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
