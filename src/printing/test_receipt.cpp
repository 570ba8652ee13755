/*
 * Composes the receipt as one LF-terminated string, in two steps. local_test_receipt_facts reads
 * the machine's name, address and clock; test_receipt_text then lays those facts out with the
 * settings. The first step leaves the printer's status at its default, unknown, so a caller that
 * wants the state line fills it in between the two calls.
 */
#include "printing/test_receipt.hpp"

#include <chrono>
#include <cstdio>

#include "platform/locale.hpp"
#include "platform/net_address.hpp"
#include "printing/thermal.hpp"

namespace quenmar {
namespace {

std::string two_digits(int v) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", v);
  return text;
}

// The character table and the command that selects it, in lines of their own.
std::string character_table_lines(const Settings& s) {
  if (s.graphic()) return "Tabela de caracteres: não se aplica (página)\n";
  if (s.tabela_caracteres == 0) return "Tabela de caracteres: 1252 (padrão)\nComando: nenhum\n";
  const std::string table = "Tabela de caracteres: " + std::to_string(s.tabela_caracteres) + "\n";
  // Checked before the ESC t line, so a model without that command still shows the configured
  // table number.
  if (!escpos_model(s.vtipo_impressora)) return table + "Comando: nenhum (ajuste na impressora)\n";
  return table + "Comando: ESC t " + std::to_string(escpos_character_table(s.tabela_caracteres)) +
         "\n";
}

}  // namespace

TestReceiptFacts local_test_receipt_facts() {
  TestReceiptFacts facts;
  facts.server_name = machine_name();
  facts.address = first_ipv4_address();
  facts.time = local_time(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  return facts;
}

std::string test_receipt_text(const Settings& s, const TestReceiptFacts& facts) {
  // Parentheses matter: with braces, 48 would be taken as the character '0' and the string would
  // be "0=".
  const std::string rule(kTestReceiptColumns, '=');
  const std::string thin(kTestReceiptColumns, '-');
  std::string ruler_units, ruler_tens;
  for (std::size_t column = 1; column <= kTestReceiptColumns; ++column) {
    ruler_units += static_cast<char>('0' + column % 10);
    // Tens row: column 20 gives '2', column 25 '+', column 26 '-'. Columns count from 1, so the
    // last mark, at 48, is '-' under an '8'.
    ruler_tens += column % 10 == 0 ? static_cast<char>('0' + column / 10 % 10)
                                   : (column % 5 == 0 ? '+' : '-');
  }
  const std::tm& t = facts.time;
  std::string text;
  const auto line = [&text](const std::string& l) { text += l + "\n"; };
  line(rule);
  line("TESTE DE IMPRESSÃO");
  line(rule);
  line("Servidor: " + (facts.server_name.empty() ? "(sem nome)" : facts.server_name));
  line("Endereço: " + (facts.address.empty() ? "(sem endereço IPv4)" : facts.address));
  // The 1 is put before the port as text, not added: "9100" shows as TCP 19100.
  if (!s.Porta.empty()) line("Porta: " + s.Porta + " (TCP 1" + s.Porta + ")");
  // tm_mon counts from 0 and tm_year from 1900, so 5 and 124 print as 06 and 2024.
  line("Data e hora: " + two_digits(t.tm_mday) + "/" + two_digits(t.tm_mon + 1) + "/" +
       std::to_string(t.tm_year + 1900) + " " + two_digits(t.tm_hour) + ":" +
       two_digits(t.tm_min) + ":" + two_digits(t.tm_sec));
  line("Impressora: " + (s.vimpressora.empty() ? "(nenhuma configurada)" : s.vimpressora));
  line(s.graphic() ? std::string("Modo: gráfica (página)") : "Modelo: " + s.vtipo_impressora);
  if (facts.status.state != PrinterState::unknown)
    line("Estado: " + std::string(state_text(facts.status.state)));
  // Appended directly, since these lines already end in LF; line() would leave a blank one.
  text += character_table_lines(s);
  line(thin);
  line("Acentos:");
  line("ÁÀÂÃ ÉÊ Í ÓÔÕ ÚÜ Ç");
  line("áàâã éê í óôõ úü ç");
  line(thin);
  line("Régua de " + std::to_string(kTestReceiptColumns) + " colunas:");
  line(ruler_units);
  line(ruler_tens);
  line(thin);
  line("Acentos trocados? Ajuste tabela_caracteres");
  line("em implantacao.ini ([impressao]).");
  return text;
}

}  // namespace quenmar
