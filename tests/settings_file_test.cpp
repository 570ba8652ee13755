// servidor.cfg: the scrambler, the line reader, the loader's rules and
// carregaParametro, against real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "desktop/config_dialog_model.hpp"
#include "platform/errors.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "settings/scrambler.hpp"
#include "settings/settings_fields.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_holder.hpp"
#include "settings/settings_text.hpp"
#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using quenmar::test::write_file;
using ::testing::HasSubstr;

namespace {

struct RecordingPorts final : PortTarget {
  void set_ports(int tcp, int ds, int http) override { calls.push_back({tcp, ds, http}); }
  std::vector<std::array<int, 3>> calls;
};

// A scrambled line for `text` (UTF-8) with a fixed key, as a file would hold.
std::string scrambled_with(int key, const std::string& text) {
  std::string out(1, static_cast<char>('0' + key));
  for (const char c : to_cp1252(text))
    out += static_cast<char>((static_cast<unsigned char>(c) + key * kScramblerStep) & 0xFF);
  return out;
}

}  // namespace

TEST(SettingsScrambler, PrintableAsciiNeverBecomesLineBreakOrEndOfData) {
  for (int key = kScramblerFirstKey; key <= kScramblerLastKey; ++key)
    for (int b = 0x20; b <= 0x7E; ++b)
      EXPECT_TRUE(scrambles_cleanly(std::string(1, static_cast<char>(b)), key))
          << "key " << key << " byte " << b;
  EXPECT_EQ(kScramblerStep, 15);
  EXPECT_EQ(kScramblerFirstKey, 1);
  EXPECT_EQ(kScramblerLastKey, 9);
}

TEST(SettingsScrambler, RoundTripsAndDrawsAFreshKey) {
  for (const std::string& value : {std::string(), std::string("211"), to_cp1252("AÇÃO çñ €"),
                                   std::string("\x01\x7F\x80\xFF", 4)}) {
    std::set<std::string> lines;
    for (int i = 0; i < 40; ++i) {
      const std::string line = embaralha(value);
      ASSERT_EQ(line.size(), value.size() + 1);
      ASSERT_GE(line[0], '1');
      ASSERT_LE(line[0], '9');
      ASSERT_EQ(line.find_first_of(std::string_view("\r\n\x1A", 3)), std::string::npos);
      ASSERT_EQ(desembaralha(line), value);
      lines.insert(line);
    }
    EXPECT_GT(lines.size(), 1u) << "the key digit never changed";
  }
}

TEST(SettingsScrambler, AvoidsKeysThatWouldBreakTheLineAndRefusesWhenNoneIsLeft) {
  // 0xFB moved by 15 is LF: key 1 must never be drawn for it.
  for (int i = 0; i < 60; ++i) EXPECT_NE(embaralha("\xFB")[0], '1');
  // One byte per key that lands on LF: no key is left.
  const std::string hopeless = "\xFB\xEC\xDD\xCE\xBF\xB0\xA1\x92\x83";
  try {
    embaralha(hopeless);
    FAIL() << "scrambled a value that breaks every key";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("quebra de linha"));
  }
}

TEST(SettingsScrambler, UnscramblesShortAndKeylessLines) {
  EXPECT_EQ(desembaralha(""), "");
  EXPECT_EQ(desembaralha("7"), "");
  EXPECT_EQ(desembaralha("x211"), "211");  // a non-digit key counts as 0
  EXPECT_EQ(desembaralha(scrambled_with(3, "ABC")), "ABC");
}

TEST(SettingsText, DigitsTrimUpperCaseAndBooleans) {
  EXPECT_EQ(somenteNumeros("a1 b2"), "12");
  EXPECT_EQ(somenteNumeros(" pt "), "");
  EXPECT_EQ(trim_blanks("\t\x01 EPSON \r"), "EPSON");
  EXPECT_EQ(upper_case("ação é ñ ÿ œ š ž ß µ ƒ abc ÷"), "AÇÃO É Ñ Ÿ Œ Š Ž ß µ ƒ ABC ÷");
  for (const char* yes : {"-1", "1", "2.5", "true", "TRUE", " 7 "})
    EXPECT_TRUE(str_to_bool(yes)) << yes;
  for (const char* no : {"0", "-0", "0.0", "False", "false"}) EXPECT_FALSE(str_to_bool(no)) << no;
  for (const char* bad : {"", "S", "yes", "1a", "."}) {
    try {
      str_to_bool(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "'" + std::string(bad) + "' is not a valid boolean value");
    }
  }
}

TEST(SettingsFields, ModeAndFlagsCompareExactly) {
  for (const char* text : {"1", "", " 2", "2 ", "02", "\xEF\xBC\x92"})  // the last a full-width 2
    EXPECT_FALSE(graphic_mode(text)) << text;
  EXPECT_TRUE(graphic_mode("2"));
  for (const char* text : {"s", "N", "", "S ", " S", "SIM"}) EXPECT_FALSE(flag_on(text)) << text;
  EXPECT_TRUE(flag_on("S"));

  Settings s;
  s.op_impr = "2";
  s.condensa = "S";
  s.corta = "N";
  EXPECT_TRUE(s.graphic());
  EXPECT_TRUE(s.condensed());
  EXPECT_FALSE(s.cut());
  s.op_impr = "1";
  s.condensa = "N";
  s.corta = "S";
  EXPECT_FALSE(s.graphic());
  EXPECT_FALSE(s.condensed());
  EXPECT_TRUE(s.cut());
}

TEST(SettingsFile, LineReaderRules) {
  struct Row {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"a\rb\r\n\r\n", {"ab", ""}},  // a lone CR is dropped
      {"a\r", {"a"}},
      {"a\nb\x1A"
       "c\nd\n",
       {"a", "b"}},  // byte 26 ends the data
      {"a\r\x1A\nx", {"a"}},
      {"", {}},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15",
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13"}},
  };
  for (const auto& row : rows) {
    // Fed one byte at a time, so a CR LF split across reads is covered too.
    TextLineReader reader(13);
    for (const char c : row.bytes)
      if (!reader.feed(std::string_view(&c, 1))) break;
    EXPECT_EQ(reader.finish(), row.lines) << row.bytes;
  }
}

// One file, the fields the loader must give.
struct LoadRow {
  const char* name;
  std::string file;
  Settings expected;
};

class SettingsLoadRows : public ::testing::TestWithParam<LoadRow> {};

TEST_P(SettingsLoadRows, LoadsTheFields) {
  TempDir dir;
  write_file(dir.file("servidor.cfg"), GetParam().file);
  RecordingPorts ports;
  SettingsHolder p(&ports, nullptr, dir.folder());
  // An empty port fails in arruma_porta, once the fields are published.
  if (GetParam().expected.Porta.empty())
    EXPECT_THROW(p.carregaParametro(), std::invalid_argument);
  else
    p.carregaParametro();
  const Settings& got = *p.settings();
  const Settings& want = GetParam().expected;
  const std::pair<std::string, std::string> fields[] = {
      {got.Porta, want.Porta},
      {got.Usuario, want.Usuario},
      {got.Senha, want.Senha},
      {got.Minimizar, want.Minimizar},
      {got.op_impr, want.op_impr},
      {got.vimpressora, want.vimpressora},
      {got.fonte_tam, want.fonte_tam},
      {got.negrito, want.negrito},
      {got.mesquerda, want.mesquerda},
      {got.msuperior, want.msuperior},
      {got.condensa, want.condensa},
      {got.corta, want.corta},
      {got.vtipo_impressora, want.vtipo_impressora}};
  for (std::size_t i = 0; i < kSettingsLineCount; ++i)
    EXPECT_EQ(fields[i].first, fields[i].second) << kSettingsFields[i].name;
}

Settings fields(std::vector<std::string> v) {
  v.resize(13);
  Settings s;
  s.Porta = v[0], s.Usuario = v[1], s.Senha = v[2], s.Minimizar = v[3], s.op_impr = v[4];
  s.vimpressora = v[5], s.fonte_tam = v[6], s.negrito = v[7], s.mesquerda = v[8];
  s.msuperior = v[9], s.condensa = v[10], s.corta = v[11], s.vtipo_impressora = v[12];
  return s;
}

std::string cfg(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

const std::string kPort = scrambled_with(4, "211");
const std::string kUser = scrambled_with(2, "JOÃO");
const std::string kPass = scrambled_with(9, "segrêdo");
const std::string kMin = scrambled_with(1, "0");

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsLoadRows,
    ::testing::Values(
        LoadRow{"full",
                cfg({kPort, kUser, kPass, kMin, "2", "Balcao PDF", "12", "S", "5", "7", "S", "N",
                     " EPSON "}),
                fields({"211", "JOÃO", "SEGRÊDO", "0", "2", "Balcao PDF", "12", "S", "5", "7", "S",
                        "N", "EPSON"})},
        LoadRow{"letters_only_numbers_get_defaults",
                cfg({kPort, kUser, kPass, kMin, "1", "/dev/usb/lp0", "pt", "", "mm", "x", "N", "S",
                     " "}),
                fields({"211", "JOÃO", "SEGRÊDO", "0", "1", "/dev/usb/lp0", "11", "N", "10", "10",
                        "N", "S", ""})},
        LoadRow{"digits_then_letters_stay",
                cfg({kPort, kUser, kPass, kMin, "", "", "12pt", "X", "3mm", " 4 ", "s", "n",
                     "\tDARUMA"}),
                fields({"211", "JOÃO", "SEGRÊDO", "0", "", "", "12pt", "X", "3mm", " 4 ", "s", "n",
                        "DARUMA"})},
        LoadRow{"three_lines", cfg({kPort, kUser, kPass}),
                fields({"211", "JOÃO", "SEGRÊDO", "", "", "", "11", "N", "10", "10", "", "", ""})},
        LoadRow{"one_char_and_empty_scrambled_lines", cfg({"5", "", "3", "7"}),
                fields({"", "", "", "", "", "", "11", "N", "10", "10", "", "", ""})},
        LoadRow{"non_digit_key_and_lower_case_password", cfg({"#8211", "xdemo", "ademo"}),
                fields({"8211", "demo", "DEMO", "", "", "", "11", "N", "10", "10", "", "", ""})},
        LoadRow{"byte_26_ends_the_data",
                cfg({kPort, kUser}) + "\x1A" + cfg({kPass, kMin, "2", "PDF"}),
                fields({"211", "JOÃO", "", "", "", "", "11", "N", "10", "10", "", "", ""})},
        LoadRow{
            "lf_endings_and_lone_cr",
            kPort + "\n" + kUser + "\n" + kPass + "\r\n" + kMin + "\n2\rx\n",
            fields({"211", "JOÃO", "SEGRÊDO", "0", "2x", "", "11", "N", "10", "10", "", "", ""})}),
    [](const auto& info) { return std::string(info.param.name); });

// Before any file is read, the store holds what an empty servidor.cfg loads
// to, and the dialog's boxes show the same defaults.
TEST(SettingsFields, EachDefaultComesFromTheTable) {
  TempDir dir;
  write_file(dir.file("servidor.cfg"), "");
  const Settings empty_file =
      settings_from_lines(read_settings_lines(dir.file("servidor.cfg")), Settings{});
  const Settings fresh = *SettingsStore{}.snapshot();
  config_dialog_store() = {};
  const ConfigDialogModel boxes(dir.folder());
  for (const SettingsField& f : kSettingsFields) {
    EXPECT_EQ(fresh.*f.value, empty_file.*f.value) << f.name;
    if (f.fills_missing) {
      EXPECT_EQ(fresh.*f.value, boxes.box_text(f)) << f.name;
    }
  }
  EXPECT_EQ(std::vector<std::string>({fresh.fonte_tam, fresh.negrito, fresh.mesquerda,
                                      fresh.msuperior, fresh.op_impr, fresh.Porta}),
            std::vector<std::string>({"11", "N", "10", "10", "", ""}));
}

TEST(SettingsLoad, WriterAndLoaderRoundTripWithFreshScrambling) {
  TempDir dir;
  config_dialog_store() = {};
  ConfigDialogModel m(dir.folder());
  m.EditPorta = "8211";
  m.EditUsuario = "caixa";
  m.EditSenha = "sênha";
  m.CheckBoxMinimizar = true;
  m.RadioButton2Click();
  m.ComboBox1 = " Balcao-PDF ";
  m.SpinEdit1.set_value(14);
  m.CheckBox1 = true;
  m.SpinEdit2.set_value(3);
  m.SpinEdit3.set_value(0);
  m.CheckCortar = true;
  m.Tipo_impressora = "EPSON ";

  // The stored lines stay empty, so each Apply scrambles all four lines anew.
  m.BitBtnAplicarClick(nullptr);
  const std::string first = read_file(dir.file("servidor.cfg"));
  const SettingsLines a = read_settings_lines(dir.file("servidor.cfg"));
  std::string second;
  SettingsLines b;
  // One write in 9^4 repeats all four key digits: allow a few tries.
  for (int i = 0;
       i < 5 && (i == 0 || (a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3])); ++i) {
    m.BitBtnAplicarClick(nullptr);
    second = read_file(dir.file("servidor.cfg"));
    b = read_settings_lines(dir.file("servidor.cfg"));
  }
  EXPECT_TRUE(a[0] != b[0] || a[1] != b[1] || a[2] != b[2] || a[3] != b[3]);
  for (std::size_t i = 4; i < kSettingsLineCount; ++i) EXPECT_EQ(a[i], b[i]);
  for (const char* plain : {"8211", "CAIXA", "SÊNHA", "-1"})
    EXPECT_EQ(first.find(to_cp1252(plain)), std::string::npos) << plain;
  EXPECT_EQ(
      cfg({a[0], a[1], a[2], a[3], "2", "Balcao-PDF", "14", "S", "3", "0", "N", "S", "EPSON"}),
      first);

  for (const std::string& bytes : {first, second}) {
    write_file(dir.file("servidor.cfg"), bytes);
    SettingsHolder p(nullptr, nullptr, dir.folder());
    p.carregaParametro();
    const Settings& s = *p.settings();
    EXPECT_EQ(s.Porta, "8211");
    EXPECT_EQ(s.Usuario, "CAIXA");
    EXPECT_EQ(s.Senha, "SÊNHA");
    EXPECT_EQ(s.Minimizar, "-1");
    EXPECT_EQ(s.op_impr, "2");
    EXPECT_EQ(s.vimpressora, "Balcao-PDF");
  }
  EXPECT_TRUE(quenmar::test::owner_only(dir.file("servidor.cfg")));
}

TEST(SettingsLoad, PublishesOnceKeepsDatabaseFieldsAndCallsArrumaPortaLast) {
  TempDir dir;
  write_file(dir.file("servidor.cfg"), cfg({scrambled_with(5, "0211"), kUser, kPass}));
  struct Target final : PortTarget {
    SettingsHolder* p = nullptr;
    std::vector<std::string> seen;
    void set_ports(int tcp, int, int http) override {
      // By now every field must be in place.
      seen.push_back(std::to_string(tcp) + "/" + std::to_string(http) + "/" + p->settings()->Senha);
    }
  } ports;
  SettingsHolder p(&ports, nullptr, dir.folder());
  ports.p = &p;
  Settings before;
  before.Base = "C:\\DADOS\\X.FDB";
  before.Destino = "SISTEMA";
  before.Fiscal = true;
  p.store().publish(before);
  p.carregaParametro();
  EXPECT_THAT(ports.seen, ::testing::ElementsAre("10211/211/SEGRÊDO"));
  EXPECT_EQ(p.settings()->Base, "C:\\DADOS\\X.FDB");
  EXPECT_EQ(p.settings()->Destino, "SISTEMA");
  EXPECT_TRUE(p.settings()->Fiscal);
}

TEST(SettingsLoad, ReadErrorKeepsEveryFieldAndSkipsArrumaPorta) {
  TempDir dir;
  // Reading /proc/self/mem at offset 0 fails with EIO, even for root.
  std::filesystem::create_symlink("/proc/self/mem", dir.file("servidor.cfg"));
  RecordingPorts ports;
  SettingsHolder p(&ports, nullptr, dir.folder());
  Settings before;
  before.Porta = "211";
  before.vimpressora = "/dev/usb/lp0";
  p.store().publish(before);
  const auto old = p.settings();
  try {
    p.carregaParametro();
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EIO);
    EXPECT_THAT(e.what(), HasSubstr("servidor.cfg"));
  }
  EXPECT_EQ(p.settings(), old);
  EXPECT_TRUE(ports.calls.empty());
}

TEST(SettingsLoad, MissingFileInTheServiceIsAnErrorNamingThePath) {
  TempDir dir;
  RecordingPorts ports;
  SettingsHolder p(&ports, nullptr, dir.folder());
  p.servico = true;
  int shown = 0;
  p.show_config_dialog = [&] { ++shown; };
  try {
    p.carregaParametro();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(),
                HasSubstr("Arquivo de configuração não encontrado: " + dir.file("servidor.cfg")));
  }
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(ports.calls.empty());
  EXPECT_EQ(p.Dir, dir.folder());
}

TEST(SettingsLoad, MissingFileOnTheDesktopShowsTheDialogUntilItWrites) {
  TempDir dir;
  config_dialog_store() = {};
  RecordingPorts ports;
  SettingsHolder p(&ports, nullptr, dir.folder());
  int shown = 0;
  p.show_config_dialog = [&] {
    ConfigDialogModel m(dir.folder());
    m.carregaConfiguracao();
    if (++shown == 1) return;  // Cancel: the dialog must come back
    m.EditUsuario = "u";
    m.EditSenha = "p";
    m.BitBtnAplicarClick(nullptr);
  };
  p.carregaParametro();
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(p.settings()->Porta, "211");
  EXPECT_EQ(ports.calls.size(), 1u);
}

TEST(SettingsLoad, DialogLoopEndsWhenTheFolderCannotTakeTheFile) {
  TempDir dir;
  const std::string gone = dir.folder() + "nao-existe/";
  SettingsHolder p(nullptr, nullptr, gone);
  int shown = 0;
  p.show_config_dialog = [&] { ++shown; };
  EXPECT_THROW(p.carregaParametro(), std::system_error);
  EXPECT_EQ(shown, 1);

  SettingsHolder no_window(nullptr, nullptr, dir.folder());
  EXPECT_THROW(no_window.carregaParametro(), std::runtime_error);
}

// A folder named servidor.cfg takes no file either, in a writable folder.
TEST(SettingsLoad, DialogLoopEndsWhenAFolderHoldsTheFilesName) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("servidor.cfg"));
  SettingsHolder p(nullptr, nullptr, dir.folder());
  int shown = 0;
  p.show_config_dialog = [&] { ++shown; };
  try {
    p.carregaParametro();
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), ("Não é possível gravar o arquivo de configuração " +
                            dir.file("servidor.cfg") + ": " + system_message(EISDIR))
                               .c_str());
  }
  EXPECT_EQ(shown, 1);
}
