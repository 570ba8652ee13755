// The configuration dialog's data: filling from servidor.cfg, the port box's
// checks, what Apply writes and when it restarts the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/config_dialog_model.hpp"
#include "platform/text.hpp"
#include "settings/scrambler.hpp"
#include "settings/settings_text.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using quenmar::test::write_file;

namespace {

// Drives the dialog's model without a window: a test writes servidor.cfg, fills a
// ConfigDialogModel from it, changes the boxes as a user would, applies, and reads the file back.
// The models share config_dialog_store(), which holds the folder and the stored lines and outlives
// each of them; Apply writes to that folder and compares with those lines. A server that only logs
// its calls shows whether Apply restarted it and in which order.
std::string dir_of(const TempDir& t) {
  return t.path().string() + "/";
}

std::string cfg(std::vector<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// embaralha works on the text's Windows-1252 bytes, so the conversion comes first; reading back
// goes the other way, desembaralha and then from_cp1252.
std::string scr(const std::string& text) {
  return embaralha(to_cp1252(text));
}

class ConfigDialogTest : public ::testing::Test {
 protected:
  // The store is global: without this reset, one test's folder and stored lines would reach the
  // next.
  void SetUp() override { config_dialog_store() = {}; }
  std::string folder() const { return dir_of(dir_); }
  void write_cfg(const std::vector<std::string>& lines) {
    write_file(dir_.file("servidor.cfg"), cfg(lines));
  }
  SettingsLines lines() const { return read_settings_lines(dir_.file("servidor.cfg")); }
  ConfigDialogModel shown() {
    ConfigDialogModel m(folder());
    m.carregaConfiguracao();
    return m;
  }
  TempDir dir_;
};

// Changes its state as a server would and logs stop and start in order, so a test can check that
// the stop comes first.
struct RecordingServer final : ServerControl {
  explicit RecordingServer(bool running) : running(running) {}
  bool started() const override { return running; }
  void stop() override { calls.push_back("stop"), running = false; }
  void start() override { calls.push_back("start"), running = true; }
  bool running;
  std::vector<std::string> calls;
};

}  // namespace

TEST_F(ConfigDialogTest, WithoutAFileShowsTheInitialValuesInThermalMode) {
  const ConfigDialogModel m = shown();
  EXPECT_EQ(m.EditPorta, "211");
  EXPECT_EQ(m.EditUsuario, "");
  EXPECT_EQ(m.EditSenha, "");
  EXPECT_FALSE(m.CheckBoxMinimizar);
  EXPECT_EQ(m.mode, PrintMode::thermal);
  EXPECT_EQ(m.Label3, "Caminho Impressora:");
  EXPECT_TRUE(m.Panel3_visible);
  EXPECT_FALSE(m.Panel2_visible);
  EXPECT_EQ(m.SpinEdit1.text, "11");
  EXPECT_EQ(m.SpinEdit2.text, "10");
  EXPECT_EQ(m.SpinEdit3.text, "10");
  EXPECT_FALSE(m.CheckBox1 || m.CheckCondensa || m.CheckCortar);
  EXPECT_EQ(m.ComboBox1, "");
  EXPECT_EQ(m.Tipo_impressora, "");
  EXPECT_EQ(config_dialog_store().folder, folder());
}

TEST_F(ConfigDialogTest, FillsTheBoxesFromTheFile) {
  // The first four lines are scrambled, the others plain. The password is shown in upper case,
  // accents included, and the user as stored; the printer's type loses its outer blanks, while its
  // name keeps them until Apply.
  write_cfg({scr("8211"), scr("caixa"), scr("sênha"), scr("True"), "2", " PDF ", "50", "S", "mm",
             "-5", "S", "x", " EPSON "});
  const ConfigDialogModel m = shown();
  EXPECT_EQ(m.EditPorta, "8211");
  EXPECT_EQ(m.EditUsuario, "caixa");
  EXPECT_EQ(m.EditSenha, "SÊNHA");
  EXPECT_TRUE(m.CheckBoxMinimizar);
  EXPECT_EQ(m.mode, PrintMode::graphic);
  EXPECT_EQ(m.Label3, "Nome Impressora:");
  EXPECT_TRUE(m.Panel2_visible);
  EXPECT_FALSE(m.Panel3_visible);
  EXPECT_EQ(m.SpinEdit1.text, "20");  // 50 is above the maximum
  EXPECT_EQ(m.SpinEdit2.text, "10");  // no digit: the box keeps its value
  EXPECT_EQ(m.SpinEdit3.text, "5");   // the digits of "-5"
  EXPECT_TRUE(m.CheckBox1);
  EXPECT_TRUE(m.CheckCondensa);
  EXPECT_FALSE(m.CheckCortar);
  EXPECT_EQ(m.Tipo_impressora, "EPSON");
  EXPECT_EQ(m.ComboBox1, " PDF ");

  // Graphic mode needs exactly 2; a blank before it is enough to give thermal.
  for (const char* mode : {"1", "", "3", " 2"}) {
    write_cfg({scr("211"), scr(""), scr(""), "", mode});
    EXPECT_EQ(shown().mode, PrintMode::thermal) << mode;
  }
}

TEST_F(ConfigDialogTest, ConversionErrorsStopTheFillingAtTheirBox) {
  write_cfg({scr("8211"), scr("u"), scr("p"), scr("talvez"), "2", "PDF", "15", "S"});
  ConfigDialogModel m(folder());
  try {
    m.carregaConfiguracao();
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'talvez' is not a valid boolean value");
  }
  EXPECT_EQ(m.EditPorta, "8211");
  EXPECT_EQ(m.EditSenha, "P");
  EXPECT_EQ(m.mode, PrintMode::thermal);
  EXPECT_EQ(m.SpinEdit1.text, "11");
  EXPECT_EQ(m.Label3, "Impressora:");  // the mode handler did not run

  // The boxes are not filled in file order: the S stands before the bad number, yet CheckBox1 is
  // still off when the error comes, while SpinEdit1 already has its 12. A number too big for an
  // integer raises an error, where text with no digit only leaves the box as it was.
  write_cfg(
      {scr("211"), scr(""), scr(""), scr("0"), "2", "PDF", "12", "S", "99999999999", "4", "S"});
  ConfigDialogModel n(folder());
  try {
    n.carregaConfiguracao();
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'99999999999' is not a valid integer value");
  }
  EXPECT_EQ(n.SpinEdit1.text, "12");
  EXPECT_EQ(n.SpinEdit3.text, "10");
  EXPECT_FALSE(n.CheckBox1);
  EXPECT_EQ(n.ComboBox1, "");
}

TEST_F(ConfigDialogTest, PortBoxChecks) {
  // 8 is the backspace, needed to correct the text. The last bad key is an Arabic digit: only
  // ASCII 0 to 9 count.
  for (const char32_t ok : {U'0', U'9', char32_t{8}})
    EXPECT_NO_THROW(ConfigDialogModel::EditPortaKeyPress(ok));
  for (const char32_t bad : {U'a', U'\r', U' ', U'-', U'٣'}) {
    try {
      ConfigDialogModel::EditPortaKeyPress(bad);
      ADD_FAILURE() << static_cast<int>(bad);
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Digite apenas números");
    }
  }
  // A null message marks a text that passes. Empty text and 99999999999 already fail in the
  // conversion to a number, hence the other wording.
  const std::pair<const char*, const char*> rows[] = {
      {"1", nullptr},
      {"65536", nullptr},
      {"0", "Esta Porta não é válida! (0 ~ 65536)"},
      {"70000", "Esta Porta não é válida! (0 ~ 65536)"},
      {"", "'' is not a valid integer value"},
      {"99999999999", "'99999999999' is not a valid integer value"},
  };
  for (const auto& [text, message] : rows) {
    ConfigDialogModel m(folder());
    m.EditPorta = text;
    if (!message) {
      EXPECT_NO_THROW(m.EditPortaExit()) << text;
      continue;
    }
    try {
      m.EditPortaExit();
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST_F(ConfigDialogTest, ApplyWritesTheThirteenLines) {
  ConfigDialogModel m = shown();
  m.EditPorta = "0211";
  m.EditUsuario = "joão";
  m.EditSenha = "ação";
  m.ComboBox1 = "  /dev/usb/lp0 ";
  m.Tipo_impressora = " ";  // the list's blank item
  // Bad numbers are put right at writing and raise nothing: empty becomes 3 in the first box, abc
  // becomes 0 in the second, and 1000 comes down to 999 in the third.
  m.SpinEdit1.text = "";
  m.SpinEdit2.text = "abc";
  m.SpinEdit3.text = "1000";
  m.CheckCondensa = true;
  m.BitBtnAplicarClick(nullptr);
  const SettingsLines l = lines();
  EXPECT_EQ(from_cp1252(desembaralha(l[0])), "0211");
  EXPECT_EQ(from_cp1252(desembaralha(l[1])), "JOÃO");
  EXPECT_EQ(from_cp1252(desembaralha(l[2])), "AÇÃO");
  EXPECT_EQ(desembaralha(l[3]), "0");
  const std::vector<std::string> rest(l.begin() + 4, l.end());
  EXPECT_THAT(rest,
              ::testing::ElementsAre("1", "/dev/usb/lp0", "3", "N", "0", "999", "S", "N", ""));
  const std::string bytes = read_file(dir_.file("servidor.cfg"));
  // The empty printer type still gets its line, so the file ends with two line ends in a row.
  EXPECT_EQ(bytes.substr(bytes.size() - 8), "S\r\nN\r\n\r\n");

  // The user typed in lower case shows in upper case at the next showing.
  EXPECT_EQ(shown().EditUsuario, "JOÃO");
}

TEST_F(ConfigDialogTest, UnchangedPasswordKeepsItsLineByteForByte) {
  // Stored with the non-digit key: still the same bytes after Apply.
  write_cfg({scr("211"), scr("U"), "xSEGREDO", scr("0"), "1"});
  const std::string stored = lines()[2];
  ConfigDialogModel m = shown();
  EXPECT_EQ(m.EditSenha, "SEGREDO");
  m.EditPorta = "212";
  m.BitBtnAplicarClick(nullptr);
  EXPECT_EQ(lines()[2], stored);

  // The stored lines outlive the showing: a later dialog compares with them.
  ConfigDialogModel later(folder());
  later.EditSenha = "SEGREDO";
  later.BitBtnAplicarClick(nullptr);
  EXPECT_EQ(lines()[2], stored);

  // A password that differs is scrambled anew, in upper case.
  later.EditSenha = "novo";
  later.BitBtnAplicarClick(nullptr);
  EXPECT_NE(lines()[2], stored);
  EXPECT_EQ(desembaralha(lines()[2]), "NOVO");
}

TEST_F(ConfigDialogTest, RestartsOnlyWhenPortUserOrPasswordChangeWhileRunning) {
  struct Row {
    const char* name;
    bool running;
    std::function<void(ConfigDialogModel&)> edit;
    bool restart;
  };
  // The user is compared as typed, before upper-casing: caixa against CAIXA counts as a change.
  // With the server stopped, a new port is only written and nothing is started.
  const Row rows[] = {
      {"printing only", true,
       [](auto& m) { m.RadioButton2Click(), m.ComboBox1 = "PDF", m.CheckCortar = true; }, false},
      {"port", true, [](auto& m) { m.EditPorta = "212"; }, true},
      {"user retyped in lower case", true, [](auto& m) { m.EditUsuario = "caixa"; }, true},
      {"password", true, [](auto& m) { m.EditSenha = "OUTRA"; }, true},
      {"port while stopped", false, [](auto& m) { m.EditPorta = "212"; }, false},
  };
  for (const auto& row : rows) {
    write_cfg({scr("211"), scr("CAIXA"), scr("SENHA"), scr("0"), "1"});
    ConfigDialogModel m = shown();
    row.edit(m);
    RecordingServer server(row.running);
    EXPECT_EQ(m.BitBtnAplicarClick(&server), row.restart) << row.name;
    const std::vector<std::string> expected =
        row.restart ? std::vector<std::string>{"stop", "start"} : std::vector<std::string>{};
    EXPECT_EQ(server.calls, expected) << row.name;
  }
}

TEST_F(ConfigDialogTest, FailedWriteRestartsNothingAndKeepsTheOldFile) {
  write_cfg({scr("211"), scr("CAIXA"), scr("SENHA"), scr("0"), "1"});
  const std::string before = read_file(dir_.file("servidor.cfg"));
  ConfigDialogModel m = shown();
  // A changed port would call for a restart, so the empty list of calls shows that writing comes
  // before the stop.
  m.EditPorta = "212";
  m.ComboBox1 = "a\nb";  // a line break would shift every later line
  RecordingServer server(true);
  EXPECT_THROW(m.BitBtnAplicarClick(&server), std::invalid_argument);

  // The folder vanished: the write itself fails.
  m.ComboBox1 = "PDF";
  // Apply takes the folder from the store, not from the model, so changing it here is enough to
  // make the write fail.
  config_dialog_store().folder = folder() + "sumiu/";
  EXPECT_THROW(m.BitBtnAplicarClick(&server), std::system_error);
  EXPECT_TRUE(server.calls.empty());
  EXPECT_EQ(read_file(dir_.file("servidor.cfg")), before);
  // The one entry is servidor.cfg: a failed write leaves no other file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(ConfigDialogTest, ApplyChecksANetworkPrinterAddressInThermalModeOnly) {
  write_cfg({scr("211"), scr("CAIXA"), scr("SENHA"), scr("0"), "1", "/dev/usb/lp0"});
  const std::string before = read_file(dir_.file("servidor.cfg"));
  // Refused are port 0, an unclosed bracket and an IPv6 address without brackets. Outer blanks, a
  // missing port and a final slash are accepted.
  const std::pair<std::string, bool> rows[] = {
      {"tcp://balcao:0", false},  {"tcp://[::1", false},
      {"tcp://fe80::1", false},   {" tcp://192.168.0.50 ", true},
      {"tcp://[::1]:9100", true}, {"tcp://balcao.loja.local:9101/", true},
  };
  for (const auto& [printer, accepted] : rows) {
    ConfigDialogModel m = shown();
    m.ComboBox1 = printer;
    if (accepted) {
      EXPECT_NO_THROW(m.BitBtnAplicarClick(nullptr)) << printer;
      EXPECT_EQ(read_settings_lines(dir_.file("servidor.cfg"))[5], trim_blanks(printer));
    } else {
      EXPECT_THROW(m.BitBtnAplicarClick(nullptr), std::invalid_argument) << printer;
      // A page printer's name is only a name: anything goes there.
      m.RadioButton2Click();
      EXPECT_NO_THROW(m.BitBtnAplicarClick(nullptr)) << printer;
    }
    // The write in graphic mode stored that mode. Without putting the file back, the next shown()
    // would start there, where addresses are not checked, and the next bad address would not be
    // refused.
    write_file(dir_.file("servidor.cfg"), before);
  }
}
