// implantacao.ini (the PC1 key, the connections' values, the MySQL login and
// the alias store) and peganome's reading of SYS_INFO.INI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "settings/database_location.hpp"
#include "settings/deployment.hpp"
#include "settings/password_hash.hpp"
#include "settings/scrambler.hpp"
#include "settings/settings_holder.hpp"
#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using quenmar::test::write_file;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Exercises the settings code against real files: the tests write small ini files into a temporary
// folder, build a Deployment or a SettingsHolder on it, and check the values read and the text
// left on disk. What one Deployment writes is often read back through a new one, so the file
// itself is tested and not the object's memory. SettingsHolder carries the printing values into
// settings(), and its peganome resolves aliases through the same ini file. Alias matching and
// password hashes are also tested without files. RecordingReporter keeps the messages in order, so
// a test can also require silence.
struct RecordingReporter final : Reporter {
  void report(const std::string& m) override { messages.push_back(m); }
  std::vector<std::string> messages;
};

}  // namespace

TEST(Deployment, GeneratesAndStoresThePc1KeyOnceKeepingTheRest) {
  TempDir dir;
  write_file(dir.file("implantacao.ini"), "; implantação\r\n[mysql]\r\nserver=db.local\r\n");
  std::string key;
  {
    // The first object lives only in this block, so the second can learn the key from nowhere but
    // the file. There is no [pc1] section yet: asking for the key is what makes one and stores it.
    Deployment d(dir.folder());
    key = d.pc1_key();
  }
  ASSERT_EQ(key.size(), 16u);
  for (const char c : key) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
  EXPECT_TRUE(quenmar::test::owner_only(dir.file("implantacao.ini")));
  // Saving writes plain \n line ends although the file came with \r\n, and keeps the comment, the
  // section and its value in their order.
  const std::string text = read_file(dir.file("implantacao.ini"));
  EXPECT_THAT(text, HasSubstr("; implantação\n[mysql]\nserver=db.local\n"));
  EXPECT_THAT(text, HasSubstr("[pc1]\nkey=" + key + "\n"));

  Deployment again(dir.folder());
  EXPECT_EQ(again.pc1_key(), key);
  EXPECT_EQ(again.mysql_server(), "db.local");
  EXPECT_NE(generate_pc1_key(), generate_pc1_key());
}

TEST(Deployment, RefusesABadStoredKey) {
  TempDir dir;
  write_file(dir.file("implantacao.ini"), "[pc1]\nkey=curta\n");
  Deployment d(dir.folder());
  EXPECT_THROW(d.pc1_key(), std::runtime_error);
  // Section and name match whatever their case and the blanks around them. The digits show that a
  // stored key may hold more than the letters a generated one is made of.
  write_file(dir.file("implantacao.ini"), "[ PC1 ]\n KEY =0123456789abcdef\n");
  EXPECT_EQ(Deployment(dir.folder()).pc1_key(), "0123456789abcdef");
}

TEST(Deployment, ReadsTheConnectionValuesAndTheScrambledMysqlLogin) {
  TempDir dir;
  write_file(dir.file("implantacao.ini"),
             "[firebird]\r\n"
             "database=srv:/dados/base.fdb\r\n"
             "user=SYSDBA\r\n"
             "password=123456\r\n"
             "; comentário\r\n"
             "[mysql]\n"
             "server=db.local\n"
             "database=sistema\n"
             "database=sistema2\n"
             "usuario=x=root \n");
  Deployment d(dir.folder());
  EXPECT_EQ(d.firebird_database(), "srv:/dados/base.fdb");
  EXPECT_EQ(d.firebird_user(), "SYSDBA");
  EXPECT_EQ(d.firebird_password(), "123456");
  EXPECT_EQ(d.mysql_server(), "db.local");
  EXPECT_EQ(d.mysql_database(), "sistema2");  // the last one wins
  EXPECT_EQ(d.usuarioMySQL(), "x=root ");     // as stored, '=' and blank included
  // The first character of a scrambled text is its key, and a key that is no digit leaves the rest
  // unchanged: x=root gives =root. So the ini line must be split at its first equals sign and its
  // value left untrimmed, or part of the login would be lost.
  EXPECT_EQ(desembaralha(d.usuarioMySQL()), "=root ");
  EXPECT_EQ(d.senhaMySQL(), "");

  d.set_mysql_login("leitor", "çenha");
  Deployment reread(dir.folder());
  EXPECT_NE(reread.usuarioMySQL(), "leitor");
  EXPECT_EQ(desembaralha(reread.usuarioMySQL()), "leitor");
  EXPECT_EQ(from_cp1252(desembaralha(reread.senhaMySQL())), "çenha");
  EXPECT_EQ(reread.firebird_user(), "SYSDBA");
  EXPECT_TRUE(quenmar::test::owner_only(dir.file("implantacao.ini")));

  EXPECT_THROW(
      d.set_mysql_login(
          "u", "\xC3\xBB\xC3\xAC\xC3\x9D\xC3\x8E\xC2\xBF\xC2\xB0\xC2\xA1\xE2\x80\x99\xC6\x92"),
      std::invalid_argument);
}

TEST(Deployment, AliasStoreKeepsParameterLinesInOrder) {
  TempDir dir;
  // Sections that differ only in case count as one alias, even with another section between them,
  // and their lines are joined in file order. The order matters because pegaParametroAlias takes
  // the last match.
  write_file(dir.file("implantacao.ini"),
             "[alias:Sistema]\n"
             "SERVER NAME=srv:C:\\Dados\\Base.fdb\n"
             "USER NAME = SYSDBA\n"
             "[outro]\n"
             "x=1\n"
             "[ALIAS:sistema]\n"
             "DATABASE NAME=c:\\x.fdb\n");
  Deployment d(dir.folder());
  // The blank before the equals sign is dropped, the one after it stays in the value.
  EXPECT_THAT(d.alias_params("SISTEMA"),
              ElementsAre("SERVER NAME=srv:C:\\Dados\\Base.fdb", "USER NAME= SYSDBA",
                          "DATABASE NAME=c:\\x.fdb"));
  EXPECT_THROW(d.alias_params("NADA"), std::out_of_range);
}

TEST(PeganomeAlias, MatchingRules) {
  const std::string v150(150, 'v');
  const AliasSource lines = [&](const std::string&) {
    return std::vector<std::string>{"SERVER NAME=first", "server name=lower",
                                    "SERVER NAMEX=no",   "DATABASE NAME=Srv:C:\\Base.FDB",
                                    "LONG=" + v150,      "SERVER NAME="};
  };
  RecordingReporter r;
  EXPECT_EQ(pegaParametroAlias("A", "SERVER NAME", lines, &r), "");  // last match is empty
  EXPECT_EQ(pegaParametroAlias("A", "LONG", lines, &r), std::string(100, 'v'));
  // The SERVER NAME line further down does not count when DATABASE NAME is asked for. The reverse
  // does not hold, as the check on later shows.
  EXPECT_EQ(pegaParametroAlias("A", "DATABASE NAME", lines, &r), "Srv:C:\\Base.FDB");
  EXPECT_EQ(pegaParametroAlias("A", "NONE", lines, &r), "");
  const AliasSource later = [](const std::string&) {
    return std::vector<std::string>{"SERVER NAME=a", "DATABASE NAME=b"};
  };
  // A DATABASE NAME line also answers a request for SERVER NAME, and the later line wins, so b
  // replaces a.
  EXPECT_EQ(pegaParametroAlias("A", "SERVER NAME", later, &r), "b");
  const AliasSource failing = [](const std::string& a) -> std::vector<std::string> {
    throw std::out_of_range(a);
  };
  // An alias the store does not know gives an empty value and no message, while an empty alias or
  // parameter name, further down, is reported.
  EXPECT_EQ(pegaParametroAlias("A", "SERVER NAME", failing, &r), "");
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(pegaParametroAlias("", "SERVER NAME", lines, &r), "");
  EXPECT_EQ(pegaParametroAlias("A", "", lines, &r), "");
  EXPECT_THAT(r.messages,
              ElementsAre("Parametros incorretos para procurar dados da base de dados.",
                          "Parametros incorretos para procurar dados da base de dados."));
}

// Fixture for peganome, which changes the process's current folder. SetUp keeps the folder in
// force and TearDown returns to it before dir_ is destroyed, so that no later test starts inside
// this temporary folder.
class PeganomeTest : public ::testing::Test {
 protected:
  void SetUp() override { cwd_ = std::filesystem::current_path(); }
  void TearDown() override { std::filesystem::current_path(cwd_); }

  // Runs peganome on a SYS_INFO.INI whose bytes are `first_line` (Windows-1252).
  void run(const std::string& sys_info) {
    write_file(dir_.file("SYS_INFO.INI"), sys_info);
    p_.peganome();
  }
  std::string base() const { return p_.settings()->Base; }
  std::string destino() const { return p_.settings()->Destino; }

  std::filesystem::path cwd_;
  TempDir dir_;
  RecordingReporter reporter_;
  // Must stay declared after reporter_ and dir_: members are initialised in declaration order, and
  // the reverse order of destruction keeps the reporter alive as long as the holder.
  SettingsHolder p_{nullptr, &reporter_, dir_.folder()};
};

TEST_F(PeganomeTest, FilePathsAreTakenAsTheyStandUpperCased) {
  // The location starts at the 15th character of the first line, whatever stands before it:
  // [SISTEMA]BASE= is exactly 14 long. Blanks, tabs and control characters at both ends are
  // dropped, and a second line is ignored. In the last row a name ending in .bak is still taken as
  // a path, not as an alias.
  const std::pair<std::string, std::string> rows[] = {
      {"[SISTEMA]BASE=  c:\\dados\\base.fdb \t\r\nsegunda linha\r\n", "C:\\DADOS\\BASE.FDB"},
      {"12345678901234srv:/d/x.gdb\n", "SRV:/D/X.GDB"},
      {"12345678901234/d/Ação.mdb", "/D/AçãO.MDB"},  // only a to z change case
      {"12345678901234\x01/d/a.fdb.bak\x1F", "/D/A.FDB.BAK"},
  };
  for (const auto& [file, location] : rows) {
    run(to_cp1252(file));
    EXPECT_EQ(base(), location) << file;
    EXPECT_EQ(destino(), location) << file;
  }
  EXPECT_TRUE(reporter_.messages.empty());
  // peganome leaves the process in the settings' folder.
  EXPECT_EQ(with_trailing_separator(std::filesystem::current_path().string()), dir_.folder());
  EXPECT_EQ(p_.Dir, dir_.folder());
}

TEST_F(PeganomeTest, TakesAtMost300CharactersFromThe15th) {
  // 296 letters and the four characters of .fdb fill the 300 exactly, so IGNORED.GDB begins one
  // character too late and must leave no trace.
  const std::string location = std::string(296, 'a') + ".fdb";
  run("12345678901234" + location + "IGNORED.GDB\r\n");
  EXPECT_EQ(base(), std::string(296, 'A') + ".FDB");
}

TEST_F(PeganomeTest, AliasesResolveThroughTheDeploymentFile) {
  write_file(dir_.file("implantacao.ini"),
             "[alias:SISTEMA]\n"
             "SERVER NAME=Srv:C:\\Dados\\Base.Fdb\n"
             "[alias:DUAS]\n"
             "SERVER NAME=antes\n"
             "DATABASE NAME=depois\n"
             "[alias:LONGA]\n"
             "SERVER NAME=" +
                 std::string(150, 'x') + "\n");
  run("12345678901234 sistema \r\n");
  // Destino gets the alias, trimmed and upper-cased, while Base gets the stored value with its
  // case left alone, unlike a path written straight in SYS_INFO.INI.
  EXPECT_EQ(base(), "Srv:C:\\Dados\\Base.Fdb");
  EXPECT_EQ(destino(), "SISTEMA");
  run("12345678901234Duas");
  EXPECT_EQ(base(), "depois");
  run("12345678901234LONGA");
  EXPECT_EQ(base(), std::string(100, 'x'));
  run("12345678901234DESCONHECIDO");
  // An unknown alias is not reported: Base is empty, and Destino still names what was looked for.
  EXPECT_EQ(base(), "");
  EXPECT_EQ(destino(), "DESCONHECIDO");
  EXPECT_TRUE(reporter_.messages.empty());
}

TEST_F(PeganomeTest, EmptyLocationReportsWithoutWaiting) {
  // Three ways to have no location: nothing after the 14th character, only blanks after it, or a
  // line of five characters that never gets that far. Each run adds one message.
  for (const std::string line : {"12345678901234", "12345678901234    \t", "curta"}) {
    run(line + "\r\n");
    EXPECT_EQ(base(), "");
    EXPECT_EQ(destino(), "");
  }
  EXPECT_EQ(reporter_.messages.size(), 3u);
  EXPECT_EQ(reporter_.messages[0], "Parametros incorretos para procurar dados da base de dados.");
}

TEST_F(PeganomeTest, MissingFileRaisesAndKeepsTheLocation) {
  // This run sets a location first, so that the last checks can tell an untouched value from an
  // empty one.
  run("12345678901234c:\\base.fdb");
  std::filesystem::remove(dir_.file("SYS_INFO.INI"));
  try {
    p_.peganome();
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_THAT(e.what(), HasSubstr(dir_.file("SYS_INFO.INI")));
  }
  EXPECT_EQ(base(), "C:\\BASE.FDB");
  EXPECT_EQ(destino(), "C:\\BASE.FDB");
}

TEST(Deployment, StatusCheckBeforeJobsIsOnOnlyForAnExactS) {
  // Section and name ignore case, the value does not: a small s, or a blank after the S, means
  // off. When the name is given twice the last line counts, so S followed by N is off.
  const std::pair<std::string, bool> rows[] = {
      {"", false},
      {"[impressao]\nverificar_status=S\n", true},
      {"[IMPRESSAO]\r\nVerificar_Status=S\r\n", true},
      {"[impressao]\nverificar_status=N\n", false},
      {"[impressao]\nverificar_status=s\n", false},
      {"[impressao]\nverificar_status=S \n", false},
      {"[impressao]\nverificar_status=S\nverificar_status=N\n", false},
      {"[outra]\nverificar_status=S\n", false},
  };
  for (const auto& [ini, on] : rows) {
    TempDir dir;
    // carregaParametro reads this file too. Its lines are scrambled with the key 0, which leaves
    // the text as it is: 0211 is port 211.
    write_file(dir.file("servidor.cfg"), "0211\r\n0CAIXA\r\n0SENHA\r\n");
    write_file(dir.file("implantacao.ini"), ini);
    EXPECT_EQ(Deployment(dir.folder()).verificar_status(), on) << ini;
    // The loader carries it with the settings of each load.
    SettingsHolder holder(nullptr, nullptr, dir.folder());
    holder.carregaParametro();
    EXPECT_EQ(holder.settings()->verificar_status, on) << ini;
  }
}

TEST(Deployment, AnUnreadableFileLeavesTheStatusCheckOffAndSaysSo) {
  TempDir dir;
  write_file(dir.file("servidor.cfg"), "0211\r\n0CAIXA\r\n0SENHA\r\n");
  // A folder in the file's place exists but cannot be read as a file, which forces a read error
  // without changing permissions.
  std::filesystem::create_directory(dir.file("implantacao.ini"));
  RecordingReporter reporter;
  SettingsHolder holder(nullptr, &reporter, dir.folder());
  holder.carregaParametro();
  EXPECT_FALSE(holder.settings()->verificar_status);
  EXPECT_EQ(holder.settings()->Porta, "211") << "the load itself went through";
  // The system's own reason: a folder on Linux, access denied on Windows.
  EXPECT_THAT(reporter.messages,
              ElementsAre(AnyOf("O caminho é uma pasta, não um arquivo ou dispositivo (" +
                                    dir.file("implantacao.ini") + ")",
                                "Acesso negado (" + dir.file("implantacao.ini") + ")")));
}

TEST(Deployment, CharacterTableIsOneOfTheListedPagesOrNone) {
  // 0 stands for no table. Blanks around the number are allowed, unlike a blank after the S of
  // verificar_status.
  const std::pair<std::string, int> rows[] = {
      {"", 0},
      {"[impressao]\ntabela_caracteres=\n", 0},
      {"[impressao]\ntabela_caracteres=850\n", 850},
      {"[IMPRESSAO]\r\nTabela_Caracteres= 860 \r\n", 860},
      {"[impressao]\ntabela_caracteres=437\n", 437},
      {"[impressao]\ntabela_caracteres=858\nverificar_status=S\n", 858},
      {"[impressao]\ntabela_caracteres=1252\n", 1252},
      {"[outra]\ntabela_caracteres=850\n", 0},
  };
  for (const auto& [ini, page] : rows) {
    TempDir dir;
    write_file(dir.file("servidor.cfg"), "0211\r\n0CAIXA\r\n0SENHA\r\n");
    write_file(dir.file("implantacao.ini"), ini);
    EXPECT_EQ(Deployment(dir.folder()).tabela_caracteres(), page) << ini;
    SettingsHolder holder(nullptr, nullptr, dir.folder());
    holder.carregaParametro();
    EXPECT_EQ(holder.settings()->tabela_caracteres, page) << ini;
  }
  // Any other value: refused by name; the loader leaves the table off, says
  // why, and still takes the status check.
  for (const std::string bad : {"851", "cp850", "+850", "850,860", "0"}) {
    // A written 0 is refused although the getter answers 0 for no table: in the file, none is an
    // empty value. The whole text must be a listed number, so a sign, a prefix or a second number
    // spoils it.
    TempDir dir;
    write_file(dir.file("servidor.cfg"), "0211\r\n0CAIXA\r\n0SENHA\r\n");
    write_file(dir.file("implantacao.ini"),
               "[impressao]\nverificar_status=S\ntabela_caracteres=" + bad + "\n");
    const std::string why = "Tabela de caracteres inválida: \"" + bad +
                            "\" (use 1252, 850, 858, 860 ou 437, ou deixe vazio). Em " +
                            dir.file("implantacao.ini") + ", [impressao].";
    try {
      // Deployment raises the error itself, while the holder below catches it and reports the same
      // text once.
      Deployment(dir.folder()).tabela_caracteres();
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), why);
    }
    RecordingReporter reporter;
    SettingsHolder holder(nullptr, &reporter, dir.folder());
    holder.carregaParametro();
    EXPECT_EQ(holder.settings()->tabela_caracteres, 0);
    EXPECT_TRUE(holder.settings()->verificar_status);
    EXPECT_THAT(reporter.messages, ElementsAre(why));
  }
}

TEST(Deployment, SetsThePrintingValuesKeepingEveryOtherLine) {
  TempDir dir;
  const std::string before = "; nota\n[pc1]\nkey=qHwZbTnKeRuLcXaP\n\n[impressao]\nverificar_status=N\n";
  write_file(dir.file("implantacao.ini"), before);
  Deployment d(dir.folder());
  // The name is not in the file yet, so its line is added at the end of [impressao]. The next call
  // finds its name and changes that line in place, which is why the status still comes first.
  d.set_setting("tabela_caracteres", "860");
  d.set_setting("verificar_status", "S");
  EXPECT_EQ(read_file(dir.file("implantacao.ini")),
            "; nota\n[pc1]\nkey=qHwZbTnKeRuLcXaP\n\n[impressao]\nverificar_status=S\n"
            "tabela_caracteres=860\n");
  // Empty text turns the table off but keeps its line. The status, below, refuses an empty value.
  d.set_setting("tabela_caracteres", "");
  EXPECT_EQ(Deployment(dir.folder()).tabela_caracteres(), 0);
  const std::pair<std::string, std::string> refused[] = {
      {"tabela_caracteres", "851"}, {"verificar_status", "s"}, {"verificar_status", ""}};
  for (const auto& [name, value] : refused)
    EXPECT_THROW(d.set_setting(name, value), std::invalid_argument) << name << "=" << value;
  // An unaccepted name raises out_of_range, where a bad value for an accepted name raises
  // invalid_argument.
  EXPECT_THROW(d.set_setting("memoria_pedidos_mib", "10"), std::out_of_range);
  EXPECT_THAT(read_file(dir.file("implantacao.ini")), HasSubstr("verificar_status=S\ntabela_caracteres=\n"));
}

// The monitoring password is stored only as a salted, iterated hash: the
// file never holds the password nor anything that turns back into it.
TEST(MonitorLogin, StoresTheUserAndOnlyASaltedHashOfThePassword) {
  TempDir dir;
  write_file(dir.file("implantacao.ini"), "[pc1]\nkey=abcdefghijklmnop\n");
  Deployment d(dir.folder());
  d.set_monitor_login("prometheus", "s3gredo çá");
  const std::string text = read_file(dir.file("implantacao.ini"));
  EXPECT_THAT(text, HasSubstr("[monitor]"));
  EXPECT_THAT(text, HasSubstr("key=abcdefghijklmnop"));
  // Only the ASCII part is searched for, since the accented letters could be stored in another
  // encoding and slip past the search.
  EXPECT_EQ(text.find("s3gredo"), std::string::npos);
  EXPECT_TRUE(quenmar::test::owner_only(dir.file("implantacao.ini")));

  const Deployment reread(dir.folder());
  EXPECT_EQ(reread.monitor_user(), "prometheus");
  const std::string stored = reread.monitor_password_hash();
  EXPECT_TRUE(password_hash_shape(stored)) << stored;
  EXPECT_EQ(stored.find("s3gredo"), std::string::npos);
  // Unscrambling must not bring the password back, as it does for the MySQL login.
  EXPECT_EQ(desembaralha(stored).find("s3gredo"), std::string::npos);
  EXPECT_TRUE(verify_password("s3gredo çá", stored));
  EXPECT_FALSE(verify_password("s3gredo ça", stored));
  EXPECT_FALSE(verify_password("", stored));

  // The same password again: a new salt, so another hash.
  d.set_monitor_login("prometheus", "s3gredo çá");
  EXPECT_NE(Deployment(dir.folder()).monitor_password_hash(), stored);
}

TEST(MonitorLogin, RefusesWhatHttpBasicCannotCarry) {
  TempDir dir;
  Deployment d(dir.folder());
  // HTTP Basic joins user and password with a colon, so a user holding one could not be told apart
  // from the password again.
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"", "senha"}, {"a:b", "senha"}, {"tab\there", "senha"}, {"monitor", ""}})
    EXPECT_THROW(d.set_monitor_login(user, password), std::invalid_argument) << user;
  // The checks come before any writing, and building the Deployment does not create the file
  // either.
  EXPECT_FALSE(std::filesystem::exists(dir.file("implantacao.ini")));
}

// The stored form: scheme, iterations, salt and hash, checked against a
// hash made with a known salt (PBKDF2-HMAC-SHA-256 itself is checked against
// RFC 7914 in platform_digest_test).
TEST(PasswordHash, KnownSaltGivesTheStoredForm) {
  const std::string stored = hash_password_with_salt("passwd", "salt", 1);
  EXPECT_EQ(stored,
            "pbkdf2-sha256$1$73616c74$55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20d"
            "acbc");
  // The salt (73616c74 is salt in hex) and the iteration count come from the stored text, so
  // checking needs nothing but the password.
  EXPECT_TRUE(verify_password("passwd", stored));
  EXPECT_FALSE(verify_password("passwe", stored));
}

TEST(PasswordHash, RefusesAStoredTextOfAnotherShape) {
  const std::string good = hash_password_with_salt("x", "salt", 3);
  // The longer rows reuse a genuine hash, so that each fails for one field: the scheme, no
  // iterations, too many, a salt that is not hex, a hash two digits short, a dollar sign too many.
  for (const std::string& bad :
       {std::string(), std::string("senha"), "md5$1$73616c74$" + good.substr(good.rfind('$') + 1),
        std::string("pbkdf2-sha256$0$73616c74$") + good.substr(good.rfind('$') + 1),
        std::string("pbkdf2-sha256$99999999$73616c74$") + good.substr(good.rfind('$') + 1),
        std::string("pbkdf2-sha256$3$7361zz74$") + good.substr(good.rfind('$') + 1),
        good.substr(0, good.size() - 2), good + "$"}) {
    EXPECT_FALSE(password_hash_shape(bad)) << bad;
    // A damaged stored text raises an error, so it cannot be mistaken for a wrong password, which
    // gives false.
    EXPECT_THROW(verify_password("x", bad), std::invalid_argument) << bad;
  }
  EXPECT_TRUE(password_hash_shape(good));
}
