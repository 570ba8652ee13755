// The database connections without a server: the client-library searches on
// planted files, the parameter lines a session and the Firebird connection
// prepare, the column test's statement, the MySQL server setting, and the
// extra commit after a MySQL commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "database/client_library.hpp"
#include "database/server_module_database.hpp"
#include "platform/text.hpp"
#include "printing/print_engine.hpp"
#include "server/server_methods.hpp"
#include "settings/deployment.hpp"
#include "settings/scrambler.hpp"
#include "settings/settings_holder.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::TempDir;
using quenmar::test::write_file;
using ::testing::ElementsAre;

namespace fs = std::filesystem;

namespace {

// Notices kept for the test to read.
class Notices final : public Reporter {
 public:
  void report(const std::string& message) override { messages.push_back(message); }
  std::vector<std::string> messages;
};

// A temporary tree with a current folder, an executable's folder and a
// system root, where the test plants files.
struct Tree {
  TempDir dir;
  std::string cwd() const { return dir.file("cwd"); }
  std::string exe() const { return dir.file("exe") + "/"; }
  std::string root() const { return dir.file("root"); }
  SearchPlaces places() const { return {cwd(), exe(), root()}; }
  // "cwd/x", "exe/x" or a system path (under the root).
  std::string path(const std::string& where) const {
    // The folder's prefix is replaced by the real folder. "cwd/x" keeps its slash, as substr(3) is
    // "/x", while "exe/x" gives just "x", because exe() already ends with a slash.
    if (where.rfind("cwd/", 0) == 0) return cwd() + where.substr(3);
    if (where.rfind("exe/", 0) == 0) return exe() + where.substr(4);
    return root() + where;
  }
  // Creates the missing parent folders, so a case can name any path. The content is no loadable
  // library: the searches under test pick files without loading them.
  void plant(const std::string& where) const {
    const std::string p = path(where);
    fs::create_directories(fs::path(p).parent_path());
    write_file(p, "ELF");
  }
  // The three folders exist even when a case plants nothing, so an empty result comes from missing
  // files and not from missing folders.
  Tree() {
    fs::create_directories(cwd());
    fs::create_directories(exe());
    fs::create_directories(root());
  }
};

// The folder comes from the program's own function, so the cases need not name a processor
// architecture.
std::string multiarch(const std::string& name) {
  return multiarch_library_dir() + "/" + name;
}

// Both planted and chosen use the short form that Tree::path() turns into a real path.
struct SearchCase {
  const char* what;
  std::vector<std::string> planted;
  std::string chosen;  // "" when none
};

// Together the cases fix a ladder: current folder, executable's folder, architecture's folder,
// install places, generic folders. The place outranks the name, so the old name in the
// architecture's folder beats the new name under /opt. In the current folder the old name is not
// accepted at all.
TEST(ClientLibrarySearch, FirebirdOrder) {
  const SearchCase cases[] = {
      {"the executable's folder before the architecture's folder",
       {"exe/libfbclient.so.2", multiarch("libfbclient.so.2")},
       "exe/libfbclient.so.2"},
      {"only the old name in the generic folder", {"/usr/lib/libgds.so"}, "/usr/lib/libgds.so"},
      {"the current folder first",
       {"cwd/libfbclient.so.2", "exe/libfbclient.so.2"},
       "cwd/libfbclient.so.2"},
      {"the architecture's old name before an install place",
       {multiarch("libgds.so"), "/opt/firebird/lib/libfbclient.so.2"},
       multiarch("libgds.so")},
      {"an install place before the generic folders",
       {"/opt/firebird/lib/libfbclient.so.2", "/usr/lib/libfbclient.so.2"},
       "/opt/firebird/lib/libfbclient.so.2"},
      {"a source build's place",
       {"/usr/local/firebird/lib/libfbclient.so.2", "/usr/lib64/libgds.so"},
       "/usr/local/firebird/lib/libfbclient.so.2"},
      {"only the old name in the current folder does not count", {"cwd/libgds.so"}, ""},
      {"a folder with the library's name does not count", {"cwd/libfbclient.so.2/x"}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree for each case keeps the files of one from being found in the next.
    Tree t;
    for (const auto& p : c.planted) t.plant(p);
    // An empty choice is compared as it is, because path("") would give the root folder instead of
    // an empty string.
    EXPECT_EQ(find_firebird_client(t.places()), c.chosen.empty() ? "" : t.path(c.chosen));
  }
}

// The place again outranks the name: MySQL's client beside the executable beats MariaDB's in the
// system, and MariaDB's comes first only within one folder. The version suffixes 21 and 24 are
// both accepted.
TEST(ClientLibrarySearch, MysqlOrder) {
  const SearchCase cases[] = {
      {"MariaDB's client before MySQL's in one folder",
       {multiarch("libmysqlclient.so.21"), multiarch("libmariadb.so.3")},
       multiarch("libmariadb.so.3")},
      {"the executable's folder before the system's",
       {"exe/libmysqlclient.so.21", multiarch("libmariadb.so.3")},
       "exe/libmysqlclient.so.21"},
      {"the architecture's folder before the generic one",
       {"/usr/lib/libmariadb.so.3", multiarch("libmysqlclient.so.24")},
       multiarch("libmysqlclient.so.24")},
      {"MySQL's own install place",
       {"/usr/local/mysql/lib/libmysqlclient.so.21"},
       "/usr/local/mysql/lib/libmysqlclient.so.21"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    for (const auto& p : c.planted) t.plant(p);
    EXPECT_EQ(find_mysql_client(t.places()), c.chosen.empty() ? "" : t.path(c.chosen));
  }
}

// The setup keeps notices as a plain pointer, so the caller's object must outlive it; null is
// allowed. The last two definitions, the MySQL login, are stored scrambled from their cp1252
// bytes, while the Firebird ones are plain. The ç, two bytes in UTF-8 but one in cp1252, makes the
// session test notice a wrong conversion.
std::shared_ptr<DatabaseSetup> setup_for(const Tree& t, Reporter* notices) {
  auto setup = std::make_shared<DatabaseSetup>();
  setup->definitions = {"srv:/dados/definida.fdb",
                        "DEFINIDO",
                        "654321",
                        "db.local:3307",
                        "sistema",
                        embaralha(to_cp1252("leitor")),
                        embaralha(to_cp1252("çenha"))};
  setup->places = t.places();
  setup->reporter = notices;
  return setup;
}

TEST(FirebirdConnection, MissingClientLibraryIsReportedAndClearsTheLink) {
  Tree t;
  Notices notices;
  SettingsStore settings;
  ServerModuleDatabase db(settings, setup_for(t, &notices));
  // A path is set beforehand to show that a failed search empties it, rather than leaving a
  // library from an earlier search in use.
  db.FDPhysFBDriverLink1.VendorLib = "/antiga/libfbclient.so.2";
  db.localizaFbClient();
  EXPECT_EQ(db.FDPhysFBDriverLink1.VendorLib, "");
  EXPECT_THAT(notices.messages,
              ElementsAre("Arquivo do Firebird libfbclient.so.2 não encontrado."));
}

// With Base empty the definitions supply database, user and password, even though the settings
// hold a login. With Base set, all three come from the settings. The lines are compared exactly,
// so their order and the lower-case "password" of the second case count too.
TEST(FirebirdConnection, BeforeConnectTakesBaseAndTheLoginOnlyWhenBaseIsSet) {
  struct Case {
    std::string base;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"",
       {"Database=srv:/dados/definida.fdb", "User_Name=DEFINIDO", "Password=654321",
        "DriverID=FB"}},
      {"SRV/3051:/DADOS/BASE.FDB",
       {"Database=SRV/3051:/DADOS/BASE.FDB", "User_Name=USUARIO", "password=SENHA1",
        "DriverID=FB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    Tree t;
    t.plant(multiarch("libfbclient.so.2"));
    Notices notices;
    SettingsStore settings;
    Settings s;
    s.Base = c.base;
    s.Usuario = "USUARIO";
    s.Senha = "SENHA1";
    settings.publish(s);
    ServerModuleDatabase db(settings, setup_for(t, &notices));
    // The event is called by hand, so the parameters can be inspected without any attempt to
    // connect.
    db.FDConnection1BeforeConnect(db.FDConnection1);
    EXPECT_EQ(db.FDConnection1.Params.lines(), c.lines);
    // The library is located whatever Base holds.
    EXPECT_EQ(db.FDPhysFBDriverLink1.VendorLib, t.path(multiarch("libfbclient.so.2")));
    EXPECT_TRUE(notices.messages.empty());
    EXPECT_FALSE(db.FDConnection1.Connected());
  }
}

// The files mapped into this process.
std::set<std::string> mapped_files() {
  // In /proc/self/maps a mapped file's line carries its path, which starts at the first slash;
  // lines without a slash are skipped. A library usually has several segments, and the set merges
  // them into one entry.
  std::set<std::string> files;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (const auto slash = line.find('/'); slash != std::string::npos)
      files.insert(line.substr(slash));
  return files;
}

TEST(Session, EveryNewSessionPreparesTheMysqlLoginAndStaysClosed) {
  Tree t;
  t.plant(multiarch("libmariadb.so.3"));
  Notices notices;
  const std::shared_ptr<const DatabaseSetup> setup = setup_for(t, &notices);
  SettingsStore settings;
  PrintEngine engine;
  // Taken after the engine and the setup exist, so a difference at the end can only come from what
  // the sessions loaded.
  const auto before = mapped_files();
  for (int i = 0; i < 3; ++i) {
    TServerMethods1 session(settings, engine, setup);
    ServerModuleDatabase& db = session.database();
    // The scrambled login appears here in plain text, and the server setting is still whole: the
    // port is not split off at this stage.
    EXPECT_THAT(db.MyDatabase1.Params.lines(),
                ElementsAre("Database=sistema", "User_Name=leitor", "PASSWORD=çenha",
                            "Server=db.local:3307", "DriverID=MySQL"));
    EXPECT_EQ(db.FDPhysMySQLDriverLink1.VendorLib, t.path(multiarch("libmariadb.so.3")));
    EXPECT_FALSE(db.MyDatabase1.Connected());
    EXPECT_FALSE(db.FDConnection1.Connected());
    // The Firebird side waits for a connect that never comes.
    EXPECT_EQ(db.FDPhysFBDriverLink1.VendorLib, "");
  }
  // Nothing was loaded: no driver, no client library, no Qt.
  EXPECT_EQ(mapped_files(), before);
}

TEST(ColumnTest, StatementText) {
  // Firebird stores unquoted names in upper case and compares the text with case, so three
  // spellings must yield this same statement.
  const std::string numero_mdfe =
      "SELECT COUNT(*) CT FROM RDB$RELATION_FIELDS where RDB$FIELD_NAME='NUMERO' AND "
      "RDB$RELATION_NAME='MDFE'";
  const struct {
    std::string campo, tabela, sql;
  } cases[] = {
      {"NUMERO", "MDFE", numero_mdfe},
      {"numero", "mdfe", numero_mdfe},
      {"NuMeRo", "mDfE", numero_mdfe},
      // Only a to z change letter case.
      {"ação", "nota_ç",
       "SELECT COUNT(*) CT FROM RDB$RELATION_FIELDS where RDB$FIELD_NAME='AçãO' "
       "AND RDB$RELATION_NAME='NOTA_ç'"},
      // A quote stays inside the literal.
      {"X' OR '1'='1", "MDFE",
       "SELECT COUNT(*) CT FROM RDB$RELATION_FIELDS where "
       "RDB$FIELD_NAME='X'' OR ''1''=''1' AND RDB$RELATION_NAME='MDFE'"},
  };
  for (const auto& c : cases) EXPECT_EQ(column_test_sql(c.campo, c.tabela), c.sql) << c.campo;
  // The length 7 is needed: without it the string would end at the zero byte and hold just "NUM",
  // which is a valid name.
  EXPECT_THROW(column_test_sql(std::string("NUM\0ERO", 7), "MDFE"), std::invalid_argument);
}

TEST(MysqlServerSetting, HostOrHostAndPort) {
  const struct {
    const char* text;
    const char* host;
    int port;
  } good[] = {
      {"db.local", "db.local", 3306},
      {"db.local:3307", "db.local", 3307},
      {" 10.0.0.5:65535 ", "10.0.0.5", 65535},
      {"[::1]:3310", "::1", 3310},
      {"[fe80::1]", "fe80::1", 3306},
      {"::1", "::1", 3306},
      {"", "", 3306},
  };
  // Without a port the result is 3306. A bare "::1" is taken whole as a host, so an IPv6 address
  // needs brackets to carry a port; surrounding spaces are dropped, and an empty text gives an
  // empty host.
  for (const auto& g : good) {
    const MysqlServer s = parse_mysql_server(g.text);
    EXPECT_EQ(s.host, g.host) << g.text;
    EXPECT_EQ(s.port, g.port) << g.text;
  }
  // The port must have digits only and lie between 1 and 65535, hence the refusal of 0, 65536 and
  // "33o6". A missing host, an unclosed bracket and anything but a port after the bracket are
  // refused as well.
  for (const char* bad :
       {"db:", "db:0", "db:65536", "db:33o6", ":3307", "[::1", "[::1]x", "[::1]:", "db:123456"})
    EXPECT_THROW(parse_mysql_server(bad), std::invalid_argument) << bad;
}

// A MySQL connection whose commit the server refuses: stands in for a
// failure a real server cannot be made to give on demand.
class RefusingCommit final : public SqlDriver {
 public:
  // The link writes into the driver's list by reference, so the driver must outlive every link it
  // opens; the test declares it before the database for that reason.
  struct Link final : SqlLink {
    explicit Link(RefusingCommit& d) : d(d) {}
    DbRow first_row(const std::string&) override { return {}; }
    void execute(const std::string& sql) override { d.statements.push_back(sql); }
    void begin() override { d.statements.push_back("begin"); }
    void commit() override {
      // Recorded before the throw, so that a refused commit still shows in the list.
      d.statements.push_back("commit");
      throw DatabaseError("commit recusado");
    }
    void rollback() override { d.statements.push_back("rollback"); }
    bool alive() override { return true; }
    RefusingCommit& d;
  };
  std::unique_ptr<SqlLink> open(const LinkOptions&) override {
    return std::make_unique<Link>(*this);
  }
  std::vector<std::string> statements;
};

TEST(MysqlConnection, AfterCommitCommitsAgainAndIgnoresItsError) {
  Tree t;
  RefusingCommit driver;
  auto setup = setup_for(t, nullptr);
  setup->driver = &driver;
  SettingsStore settings;
  ServerModuleDatabase db(settings, setup);
  db.DSServerModuleCreate();
  db.MyDatabase1.StartTransaction();
  // The first call sends "begin"; this nested one sets a savepoint instead, and Commit() then has
  // two levels to close.
  db.MyDatabase1.StartTransaction();
  // The inner commit; the event then commits the outer one, which fails.
  EXPECT_NO_THROW(db.MyDatabase1.Commit());
  // The inner commit releases the savepoint, and the event's extra commit is the last entry. No
  // "rollback" follows it, so the refused commit leaves the transaction open.
  EXPECT_THAT(driver.statements, ElementsAre("begin", "SAVEPOINT QUENMAR_SP1",
                                             "RELEASE SAVEPOINT QUENMAR_SP1", "commit"));
  EXPECT_TRUE(db.MyDatabase1.InTransaction());
  // A commit's own failure reaches the caller.
  EXPECT_THROW(db.MyDatabase1.Commit(), DatabaseError);
}

}  // namespace

TEST(ClientSearch, AnAnswerIsKeptForAMomentThenSoughtAgain) {
  Tree t;
  RecentSearch search(find_mysql_client, std::chrono::milliseconds(200));
  // The empty answer is remembered too. That is why the file planted next stays unseen until the
  // 200 milliseconds are over; the wait of 250 passes that limit with some margin.
  EXPECT_EQ(search.find(t.places()), "");
  t.plant(multiarch("libmariadb.so.3"));
  EXPECT_EQ(search.find(t.places()), "");  // the answer of a moment ago
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(search.find(t.places()), t.path(multiarch("libmariadb.so.3")));
}
