// The print request path: decoding, thermal sequences, raw output, the queue
// and the two remote methods, against real files, FIFOs and /dev/full.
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
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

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

// A server with settings filled by hand, printing raw to `device`.
struct Fixture {
  explicit Fixture(std::string device, std::string model = "EPSON", std::string condensa = "S",
                   std::string corta = "S") {
    auto page_printer = std::make_unique<RecordingPagePrinter>();
    page = page_printer.get();
    engine = std::make_unique<PrintEngine>(std::move(page_printer));
    Settings s;
    s.Usuario = "USER";
    s.Senha = "PASS";
    s.op_impr = "1";
    s.vimpressora = std::move(device);
    s.vtipo_impressora = std::move(model);
    s.condensa = std::move(condensa);
    s.corta = std::move(corta);
    store.publish(s);
  }
  void update(const std::function<void(Settings&)>& change) {
    Settings s = *store.snapshot();
    change(s);
    store.publish(s);
  }
  std::string print(const std::string& text) {
    return methods().print_texto("USER", "PASS", encode_print_value(text));
  }
  TServerMethods1 methods() { return TServerMethods1(store, *engine); }

  SettingsStore store;
  RecordingPagePrinter* page = nullptr;
  std::unique_ptr<PrintEngine> engine;
};

}  // namespace

TEST(PrintValue, DecodesPercentThenBase64) {
  struct Row {
    std::string value, text;
  } rows[] = {
      {"QQ%3D%3D", "A"},
      {"QQ==", "A"},
      {"YcOnw6Nv", "ação"},
      {"Y%51%3D%3D", "a"},       // %51 is 'Q'
      {"Q%%Q==", "A"},           // "%%" is one '%', skipped by Base64
      {"QU%0AJD\r\n", "ABC"},    // line breaks and escapes are skipped
      {"Q+Q==", "A"},            // '+' becomes a blank, which Base64 skips
      {"", ""},
      {"%2F%2F%2F%2F", "\xFF\xFF\xFF"},  // not UTF-8 ...
  };
  for (const auto& r : rows) {
    if (r.value == "%2F%2F%2F%2F")
      EXPECT_EQ(decode_print_value(r.value), "\uFFFD\uFFFD\uFFFD") << "invalid UTF-8 becomes U+FFFD";
    else
      EXPECT_EQ(decode_print_value(r.value), r.text) << r.value;
  }
  EXPECT_EQ(decode_print_value(encode_print_value("Olá, mundo!\r\n€ + / =")), "Olá, mundo!\r\n€ + / =");
}

// The decoder runs both steps in one pass; it must give what the steps give,
// failure texts included.
TEST(PrintValue, OnePassDecodingMatchesTheSteps) {
  const auto outcome = [](const std::function<std::string()>& decode) {
    try {
      return "ok: " + decode();
    } catch (const std::invalid_argument& e) {
      return std::string("erro: ") + e.what();
    }
  };
  std::string every_byte;
  for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
  for (const std::string& value :
       {std::string("QQ%3D%3D"), std::string("Q+Q%2B%2F%3D"), std::string("%%%%QUJD"),
        std::string("w6fDo8O1"), std::string("%C3%A7%E3"), std::string("QQ%"), std::string("QQ%3"),
        std::string("QQ%G1"), std::string("QQ%3G"), std::string("QQ%\xC3\xA7"), std::string("%"),
        std::string("%%"), std::string("%%%"), every_byte,
        percent_encode(base64_encode("Caf\xC3\xA9 \xE2\x82\xAC \xFF\xFE fim\r\n")),
        // Escapes, blanks and skipped characters at each place of a group of four.
        std::string("QUJDREVG%2BR0hJSktM"), std::string("QU%2BJDREVGR0hJSktM"),
        std::string("QUJD+REVG R0hJ\nSktMTU5P"), std::string("QUJDRE=VGR0hJSktMTU5P"),
        std::string("QUJDREVGR0hJSktMTU5%"), base64_encode(every_byte),
        percent_encode(base64_encode(every_byte + every_byte))}) {
    EXPECT_EQ(outcome([&] { return decode_print_value(value); }),
              outcome([&] { return sanitize_utf8(base64_decode(percent_decode(value))); }))
        << value;
  }
}

TEST(PrintValue, MalformedPercentEscapesFail) {
  for (const char* bad : {"QQ%", "QQ%3", "QQ%G1", "QQ%3G", "%"}) {
    EXPECT_THROW(decode_print_value(bad), std::invalid_argument) << bad;
  }
}

TEST(PrintValue, JsonCarrierTakesTheOneStringMember) {
  const auto v = [](const char* s) { return boost::json::parse(s); };
  EXPECT_EQ(json_carrier_value(v(R"({"texto":"QQ%3D%3D"})")), "QQ%3D%3D");
  EXPECT_EQ(json_carrier_value(v(R"({"x":"abc"})")), "abc");  // any key length
  EXPECT_EQ(json_carrier_value(v(R"({"um_nome_longo":"abc"})")), "abc");
  EXPECT_EQ(json_carrier_value(v("{}")), "");
  for (const char* bad : {R"({"a":"1","b":"2"})", R"({"texto":1})", R"({"texto":null})",
                          R"(["QQ=="])", R"("QQ==")", "null"})
    EXPECT_THROW(json_carrier_value(v(bad)), std::invalid_argument) << bad;
}

// For the values clients send, reading the member must give what cutting the
// object's compact text form (from its 11th character, less the last two)
// gives for a five-character key.
TEST(PrintValue, JsonCarrierMatchesTheTextFormCutForFiveCharacterKeys) {
  for (const std::string& text : std::vector<std::string>{"A", "linha 1\r\nlinha 2", "ação € / +", std::string(3000, 'x')}) {
    for (const std::string& value : {encode_print_value(text), base64_encode(text)}) {
      boost::json::object o;
      o["texto"] = value;
      std::string form = boost::json::serialize(o);
      // The form escapes '/' as the carrier's JSON layer does.
      for (std::size_t p = form.find('/'); p != std::string::npos; p = form.find('/', p + 2))
        form.insert(p, "\\");
      const std::string cut = form.substr(10, form.size() - 12);
      EXPECT_EQ(decode_print_value(json_carrier_value(o)), decode_print_value(cut)) << value;
    }
  }
}

TEST(Lines, SplitRules) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("A\r\nB\n"), (V{"A", "B"}));
  EXPECT_EQ(split_lines("A\rB\r\rC"), (V{"A", "B", "", "C"}));
  EXPECT_EQ(split_lines("A\n\n"), (V{"A", ""}));
  EXPECT_EQ(split_lines(std::string_view("A\nB\0C\nD", 7)), (V{"A", "B"}));
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines(std::string_view("\0A", 2)), V{});
}

TEST(Thermal, SequencesByModel) {
  struct Row {
    const char* model;
    const char* on;
    const char* off;
    const char* cut_t;
    const char* cut_other;
  } rows[] = {
      {"BEMATECH", "1D F9 28 30 0F 0D 0A", "12 0D 0A", "1B 77 0D 0A", "1B 6D 0D 0A"},
      {"CONTROL_ID", "1B 4D 31 0F 0D 0A", "1B 4D 30", "1B 6D", "1B 6D"},
      {"EPSON", "1B 4D 31 0F 0D 0A", "1B 4D 30", "1B 6D", "1B 6D"},
      {"DARUMA", "1B 77 30 0F 0D 0A", "12 0D 0A", "1B 6D 0D 0A", "1B 6D 0D 0A"},
      {"DIEBOLD", "0F 0D 0A", "12 0D 0A", "1B 77 0D 0A", "1B 77 0D 0A"},
      {"FEASSO", "1B 21 01 0F 0D 0A", "12 0D 0A", "1D 56 01", "1D 56 01"},
      {"epson", "0F 0D 0A", "12 0D 0A", "1B 77 0D 0A", "1B 6D 0D 0A"},
      {"", "0F 0D 0A", "12 0D 0A", "1B 77 0D 0A", "1B 6D 0D 0A"},
      {"ELGIN", "0F 0D 0A", "12 0D 0A", "1B 77 0D 0A", "1B 6D 0D 0A"},
  };
  for (const auto& r : rows) {
    StringOutput on, off, cut_t, cut_other;
    ligaCondensado(r.model, on);
    desligaCondensado(r.model, off);
    cortaPapel(r.model, cut_t, "T");
    cortaPapel(r.model, cut_other, "P");
    EXPECT_EQ(hex(on.data), r.on) << r.model;
    EXPECT_EQ(hex(off.data), r.off) << r.model;
    EXPECT_EQ(hex(cut_t.data), r.cut_t) << r.model;
    EXPECT_EQ(hex(cut_other.data), r.cut_other) << r.model;
  }
}

TEST(Thermal, CharacterTableSelectionOnlyForEscPosModels) {
  const struct {
    const char* model;
    int page;
    const char* bytes;
  } rows[] = {
      {"EPSON", 437, "1B 74 00"},      {"EPSON", 850, "1B 74 02"},
      {"CONTROL_ID", 860, "1B 74 03"}, {"FEASSO", 1252, "1B 74 10"},
      {"EPSON", 858, "1B 74 13"},      {"EPSON", 0, ""},
      {"BEMATECH", 850, ""},           {"DARUMA", 860, ""},
      {"DIEBOLD", 437, ""},            {"epson", 850, ""},
      {"", 850, ""},
  };
  for (const auto& r : rows) {
    StringOutput out;
    select_character_table(r.model, out, r.page);
    EXPECT_EQ(hex(out.data), r.bytes) << r.model << " " << r.page;
  }
}

TEST(Cp1252, ConvertsAndReplacesMissingCharacters) {
  EXPECT_EQ(hex(to_cp1252("ação")), "61 E7 E3 6F");
  EXPECT_EQ(hex(to_cp1252("€‚ƒŸ")), "80 82 83 9F");
  EXPECT_EQ(to_cp1252("Ω → ✓"), "? ? ?");
  EXPECT_EQ(to_cp1252("a\xC3(b"), "a?(b");
  EXPECT_EQ(from_cp1252("\x80\xE7"), "€ç");
  EXPECT_EQ(sanitize_utf8("ab\xC3\xA7" "cd\xE2\x82"), "abçcd\uFFFD");
  EXPECT_EQ(sanitize_utf8("a\xED\xA0\x80" "b\xEF\xBF\xBD"), "a\uFFFD\uFFFD\uFFFDb\uFFFD");
  EXPECT_EQ(sanitize_utf8("\xF0\x9F\x98\x80 ok"), "\xF0\x9F\x98\x80 ok");
  // In place: the same text, whether it was valid or not.
  for (const std::string bytes : {"", "plain", "ab\xC3\xA7" "cd\xE2\x82", "\xEF\xBF\xBD" "x",
                                  "\xF0\x9F\x98\x80 ok", "x\xFF", "\xC3"})
    EXPECT_EQ(sanitize_utf8_in_place(std::string(bytes)), sanitize_utf8(bytes)) << hex(bytes);
}

TEST(RawPrinting, WholeJobsReachTheDeviceByteForByte) {
  TempDir dir;
  const std::string device = dir.file("printer.out");
  struct Row {
    const char* model;
    const char* condensa;
    const char* corta;
    std::string text;
    std::string bytes;
  } rows[] = {
      {"EPSON", "S", "S", "X", "1B 4D 31 0F 0D 0A 58 0D 0A 1B 4D 30 1B 6D"},
      {"BEMATECH", "S", "S", "X", "1D F9 28 30 0F 0D 0A 58 0D 0A 12 0D 0A 1B 77 0D 0A"},
      {"EPSON", "s", "s", "X", "58 0D 0A"},  // lower-case flags ask for nothing
      {"EPSON", "N", "S", "ação", "61 E7 E3 6F 0D 0A 1B 6D"},
      {"DIEBOLD", "N", "N", "A\r\nB\n", "41 0D 0A 42 0D 0A"},
      {"DIEBOLD", "N", "N", "A\rB\n\n", "41 0D 0A 42 0D 0A 0D 0A"},
      {"DIEBOLD", "N", "N", std::string("A\nB\0C", 5), "41 0D 0A 42 0D 0A"},
      {"FEASSO", "S", "S", "", "1B 21 01 0F 0D 0A 12 0D 0A 1D 56 01"},  // empty value
  };
  for (const auto& r : rows) {
    Fixture f(device, r.model, r.condensa, r.corta);
    EXPECT_EQ(f.print(r.text), "Realizada com sucesso.");
    EXPECT_EQ(hex(read_file(device)), r.bytes) << r.model << " " << hex(r.text);
  }
}

TEST(RawPrinting, ACharacterTableConvertsTheLinesAndLeavesTheFramingAsItIs) {
  TempDir dir;
  const std::string device = dir.file("printer.out");
  struct Row {
    const char* model;
    int table;
    const char* flags;  // condensa and corta
    const char* bytes;
  } rows[] = {
      {"EPSON", 850, "S", "1B 74 02 1B 4D 31 0F 0D 0A 61 87 C6 6F 0D 0A 1B 4D 30 1B 6D"},
      {"CONTROL_ID", 860, "N", "1B 74 03 61 87 84 6F 0D 0A"},
      {"FEASSO", 1252, "S", "1B 74 10 1B 21 01 0F 0D 0A 61 E7 E3 6F 0D 0A 12 0D 0A 1D 56 01"},
      // Not ESC/POS: the conversion only; BEMATECH's condensed-on keeps its F9.
      {"BEMATECH", 860, "S", "1D F9 28 30 0F 0D 0A 61 87 84 6F 0D 0A 12 0D 0A 1B 77 0D 0A"},
      {"DARUMA", 850, "N", "61 87 C6 6F 0D 0A"},
      // No table: Windows-1252 and no command, as always.
      {"EPSON", 0, "S", "1B 4D 31 0F 0D 0A 61 E7 E3 6F 0D 0A 1B 4D 30 1B 6D"},
  };
  for (const auto& r : rows) {
    Fixture f(device, r.model, r.flags, r.flags);
    f.update([&](Settings& s) { s.tabela_caracteres = r.table; });
    EXPECT_EQ(f.print("ação"), "Realizada com sucesso.");
    EXPECT_EQ(hex(read_file(device)), r.bytes) << r.model << " " << r.table;
  }
}

TEST(TestReceipt, ShowsTheSetupInLinesOfAtMost48Columns) {
  Settings s;
  s.Porta = "211";
  s.op_impr = "1";
  s.vimpressora = "tcp://192.168.0.50:9100";
  s.vtipo_impressora = "EPSON";
  s.tabela_caracteres = 850;
  TestReceiptFacts facts;
  facts.server_name = "caixa-01";
  facts.address = "192.168.0.10";
  facts.time.tm_year = 2026 - 1900;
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
    Settings changed = s;
    r.change(changed);
    TestReceiptFacts f = facts;
    f.status.state = r.state;
    const std::string t = test_receipt_text(changed, f);
    EXPECT_THAT(t, HasSubstr(r.shown));
    fits(t);
    if (!r.absent.empty()) {
      EXPECT_THAT(t, ::testing::Not(HasSubstr(r.absent)));
    }
  }
}

TEST(TestReceipt, PrintsThroughTheQueueWithTheJobsFraming) {
  TempDir dir;
  const std::string device = dir.file("printer.out");
  Fixture f(device, "EPSON", "S", "S");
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
  EXPECT_TRUE(bytes.ends_with("\r\n\x1BM0\x1Bm")) << hex(bytes.substr(bytes.size() - 8));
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
  Fixture f(dir.file("out.txt"), "EPSON", "N", "N");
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
    Fixture f(r.device, "EPSON", "N", "N");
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
  Fixture f(file, "EPSON", "N", "N");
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
  Fixture f(file, "EPSON", "N", "N");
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
  Fixture f(path, "EPSON", "N", "N");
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
  Fixture f(file, "EPSON", "N", "N");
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
  Fixture f(file, "EPSON", "N", "N");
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
  Fixture f(printer.path(), "EPSON", "S", "S");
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
  Fixture f(stuck.path(), "EPSON", "N", "N");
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
