// The test receipt's text: the setup in lines that fit the paper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/text.hpp"
#include "printing/lines.hpp"
#include "printing/test_receipt.hpp"
#include "settings/settings.hpp"
#include "support/settings_support.hpp"

using namespace quenmar;
using ::testing::HasSubstr;

// Renders the receipt from one fixed set of settings and facts and compares the whole text, then
// renders changed copies and looks for the fragment each change should bring. One lambda measures
// the columns of the full text and of the variants. The values filled at the top are also the base
// for the rows further down, so altering one there can shift their expected fragments too.
TEST(TestReceipt, ShowsTheSetupInLinesOfAtMost48Columns) {
  Settings s = test::raw_settings("tcp://192.168.0.50:9100");
  s.Porta = "211";
  s.tabela_caracteres = 850;
  TestReceiptFacts facts;
  facts.server_name = "caixa-01";
  facts.address = "192.168.0.10";
  facts.time.tm_year = 2026 - 1900;
  // struct tm counts months from 0 and years from 1900, so 2 is March and the date comes out as
  // 05/03/2026.
  facts.time.tm_mon = 2;
  facts.time.tm_mday = 5;
  facts.time.tm_hour = 8;
  facts.time.tm_min = 7;
  facts.time.tm_sec = 6;
  facts.status.state = PrinterState::ready;
  const std::string text = test_receipt_text(s, facts);
  EXPECT_EQ(text,
            "================================================\n"
            "TESTE DE IMPRESSÃO\n"
            "================================================\n"
            "Servidor: caixa-01\n"
            "Endereço: 192.168.0.10\n"
            "Porta: 211 (TCP 1211)\n"
            "Data e hora: 05/03/2026 08:07:06\n"
            "Impressora: tcp://192.168.0.50:9100\n"
            "Modelo: EPSON\n"
            "Estado: pronta\n"
            "Tabela de caracteres: 850\n"
            "Comando: ESC t 2\n"
            "------------------------------------------------\n"
            "Acentos:\n"
            "ÁÀÂÃ ÉÊ Í ÓÔÕ ÚÜ Ç\n"
            "áàâã éê í óôõ úü ç\n"
            "------------------------------------------------\n"
            "Régua de 48 colunas:\n"
            "123456789012345678901234567890123456789012345678\n"
            "----+----1----+----2----+----3----+----4----+---\n"
            "------------------------------------------------\n"
            "Acentos trocados? Ajuste tabela_caracteres\n"
            "em implantacao.ini ([impressao]).\n");
  const auto fits = [](const std::string& receipt) {
    for (const auto line : split_lines(receipt)) {
      std::size_t columns = 0;
      // next_utf8 moves pos past one character, so columns counts characters and not bytes: the Ã
      // in "TESTE DE IMPRESSÃO" takes two bytes, yet the line measures 18 columns, not 19.
      for (std::size_t pos = 0; pos < line.size(); ++columns) next_utf8(line, pos);
      EXPECT_LE(columns, kTestReceiptColumns) << line;
    }
  };
  fits(text);

  // The lines that follow the setup: the state only when known, the table
  // by mode and model.
  const struct {
    std::function<void(Settings&)> change;
    PrinterState state;
    // A fragment that spans a line end also proves that its lines are neighbours: Modelo followed
    // directly by Tabela leaves no room for a state line. An empty absent forbids nothing.
    std::string shown, absent;
  } rows[] = {
      {[](Settings&) {}, PrinterState::paper_near_end, "Estado: pouco papel\n", ""},
      {[](Settings&) {}, PrinterState::unknown, "Modelo: EPSON\nTabela de caracteres: 850\n",
       "Estado:"},
      {[](Settings& x) { x.tabela_caracteres = 0; }, PrinterState::unknown,
       "Tabela de caracteres: 1252 (padrão)\nComando: nenhum\n", "ESC t"},
      {[](Settings& x) { x.vtipo_impressora = "BEMATECH"; }, PrinterState::unknown,
       "Modelo: BEMATECH\nTabela de caracteres: 850\nComando: nenhum (ajuste na impressora)\n",
       ""},
      {[](Settings& x) { x.op_impr = "2"; }, PrinterState::unknown,
       "Modo: gráfica (página)\nTabela de caracteres: não se aplica (página)\n", "Comando:"},
      {[](Settings& x) { x.vimpressora.clear(); }, PrinterState::unknown,
       "Impressora: (nenhuma configurada)\n", ""},
  };
  for (const auto& r : rows) {
    // Each row changes its own copy, so a printer cleared in one row can't leak into the next.
    Settings changed = s;
    r.change(changed);
    TestReceiptFacts f = facts;
    f.status.state = r.state;
    const std::string t = test_receipt_text(changed, f);
    EXPECT_THAT(t, HasSubstr(r.shown));
    fits(t);
    // Every string contains the empty one, so the negated match would fail for rows with no absent
    // text.
    if (!r.absent.empty()) {
      EXPECT_THAT(t, ::testing::Not(HasSubstr(r.absent)));
    }
  }
}
