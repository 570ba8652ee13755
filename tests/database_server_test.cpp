// The database connections against real Firebird 3 and MariaDB servers,
// started for the run by tools/with-databases.sh: db-check end to end, the
// client library actually loaded, the column test, recovery across server
// restarts, and nested transactions on MariaDB.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "database/client_api_driver.hpp"
#include "database/client_library.hpp"
#include "database/server_module_database.hpp"
#include "platform/text.hpp"
#include "settings/scrambler.hpp"
#include "settings/settings_holder.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::TempDir;
using quenmar::test::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

// An unset variable reads as "", the same as an empty one, so callers need one empty() test and no
// string is ever built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The servers of this run, as tools/with-databases.sh exports them.
struct Servers {
  // The initialisers read the environment when a Servers is constructed, so each fixture object
  // takes its own copy of the values at that moment.
  std::string dir = env("QUENMAR_DB_DIR");
  std::string control = env("QUENMAR_DB_CONTROL");
  std::string fb_fiscal = env("QUENMAR_FB_FISCAL");
  std::string fb_plain = env("QUENMAR_FB_PLAIN");
  std::string fb_user = env("QUENMAR_FB_USER");
  std::string fb_password = env("QUENMAR_FB_PASSWORD");
  std::string mysql_port = env("QUENMAR_MYSQL_PORT");
  std::string mysql_database = env("QUENMAR_MYSQL_DATABASE");
  std::string mysql_user = env("QUENMAR_MYSQL_USER");
  std::string mysql_password = env("QUENMAR_MYSQL_PASSWORD");
  // Three of the ten values stand for the whole set: the folder, which also holds the lock file,
  // the fiscal Firebird database and the MariaDB port. The others are not looked at here, so the
  // script has to export all of them together.
  bool up() const { return !dir.empty() && !fb_fiscal.empty() && !mysql_port.empty(); }

  // `what` is an action and a server name, such as "stop mariadb"; the call returns when the
  // script has ended. ASSERT_EQ leaves the function it stands in with a plain return, so this has
  // to stay a void function.
  void run_control(const std::string& what) const {
    ASSERT_EQ(std::system((control + " " + what).c_str()), 0) << what;
  }
};

// Tests that stop a server hold the servers alone; the others share them.
class ServerLock {
 public:
  // An flock on a file in the run's folder also works between processes, so test programs running
  // side by side are kept apart as well as tests of one program. The file is created on first use
  // and its content plays no part.
  ServerLock(const Servers& s, bool exclusive) {
    // The lock belongs to the open file, not to the process. A server started by the control
    // script would inherit the descriptor without O_CLOEXEC and keep the lock held long after the
    // test closed its own copy.
    fd_ = ::open((s.dir + "/tests.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // flock waits until the lock is granted. A signal can break off that wait with EINTR, and the
    // loop then asks again.
    if (fd_ >= 0)
      while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
  }
  // No other copy of the descriptor is made, so closing it gives the lock back and no LOCK_UN is
  // needed.
  ~ServerLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// A test on the servers of this run: it shares them with the other tests,
// or holds them alone when it stops one. Without the servers the test skips,
// except in CI, where it must run.
template <bool Alone>
class ServersTest : public ::testing::Test {
 protected:
  // FAIL and GTEST_SKIP both return from SetUp before the lock is taken, and gtest then leaves the
  // test body out.
  void SetUp() override {
    if (!s.up()) {
      if (!env("CI").empty()) FAIL() << "database servers not running in CI";
      GTEST_SKIP() << "no database servers: run through tools/with-databases.sh as root";
    }
    // Taken here and not in a constructor, because the lock file's folder is known to exist only
    // once up() has answered. The lock goes with the fixture, after the body's locals: a Restarter
    // in the body has brought its server back before another test gets in.
    lock_.emplace(s, Alone);
  }

  Servers s;

 private:
  std::optional<ServerLock> lock_;
};
using DbCheck = ServersTest<false>;
using FirebirdServer = ServersTest<false>;
using MysqlServer = ServersTest<false>;
using Recovery = ServersTest<true>;
using ClientApiDriver = ServersTest<false>;

// Starts the server again when a test ends, whatever happened in it.
struct Restarter {
  // Refers to the fixture's Servers, which outlives the locals of the test body. Being a
  // destructor's work, the restart also happens after a fatal assertion or an exception.
  const Servers& s;
  std::string server;
  ~Restarter() { std::system((s.control + " start " + server).c_str()); }
};

struct Outcome {
  // Stays -1 when the pipes cannot be made, a value no exit status or signal can give, so a check
  // for 0 or 1 fails.
  int status = -1;
  std::string out, err;
};

// Reads to end of file, which comes when the last write end of the pipe is closed; the caller must
// close its own write end first or this waits for ever. Takes over `fd` and closes it.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(fd);
  return text;
}

// Runs the built quenmar-config with `args`, `input` on its standard input.
Outcome quenmar_config(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), std::string(QUENMAR_BIN_DIR) + "/quenmar-config");
  // The pointers lead into the strings of `args`, so `args` must not change from here on. execv
  // finds the end of the list by the null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2], in[2];
  // All six ends close on exec; the child keeps the three copies dup2 makes, since dup2 clears the
  // flag on the copy. Otherwise the child would hold the write end of its own standard input and
  // wait for an end of file that cannot come.
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(in, O_CLOEXEC)) return {};
  const pid_t pid = ::fork();
  // The child does nothing but dup2, execv and _exit, which are allowed after a fork even if the
  // parent has threads. _exit skips the parent's exit handlers and its buffered output; 127 is the
  // shell's status for a command that could not be run.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  // The inputs used here are one short line, well within a pipe's capacity, so the write does not
  // wait for the child to read. Closing the end afterwards is what tells the child that its input
  // is over.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
  }
  ::close(in[1]);
  Outcome r;
  // stderr is small (a few notices): read stdout to the end first.
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal becomes 128 plus its number, as in a shell: SIGSEGV, 11, gives 139, which
  // cannot be mistaken for db-check's 0 or 1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A port where nothing listens.
std::string closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the system choose a free one; getsockname then writes
  // the chosen port back into `a`. The socket never listens, and closing it leaves the port with
  // nobody to answer.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return std::to_string(ntohs(a.sin_port));
}

// A deployment folder for db-check.
struct DeploymentDir {
  TempDir dir;
  std::string path() const { return dir.path().string() + "/"; }
  // The Firebird login is written with the user fixed to SYSDBA. The [mysql] section gets no
  // login: that has to come from mysql_login.
  void write(const std::string& fb_database, const std::string& fb_password,
             const std::string& mysql_server) const {
    write_file(dir.file("implantacao.ini"),
               "[firebird]\ndatabase=" + fb_database + "\nuser=SYSDBA\npassword=" + fb_password +
                   "\n[mysql]\nserver=" + mysql_server + "\ndatabase=quenmar\n");
  }
  // The password goes through standard input, ended by a newline, and so stays out of the argument
  // list.
  void mysql_login(const std::string& user, const std::string& password) const {
    ASSERT_EQ(quenmar_config({"--dir", path(), "mysql-login", user}, password + "\n").status, 0);
  }
};

// Each case gets a new deployment folder, so no login or file of one case reaches the next. The
// status is 0 when both servers connect and 1 when either fails, while the other server's line is
// still printed.
TEST_F(DbCheck, ReportsEachConnection) {
  const std::string mysql = "127.0.0.1:" + s.mysql_port;
  const std::string down = closed_port();
  struct Case {
    const char* what;
    std::string fb_database, fb_password, mysql_server, mysql_password;
    std::string sys_info;  // SYS_INFO.INI's location, "" for no file
    std::string firebird, mysql_line;
    int status;
  };
  // The expected Fiscal letter also tells which database was opened: the third row defines the
  // plain one with a wrong password, so "S" can come only if both the location and the login were
  // replaced.
  const Case cases[] = {
      {"both up, with the fiscal column", s.fb_fiscal, s.fb_password, mysql, s.mysql_password, "",
       "Firebird: conectado, Fiscal=S", "MySQL: conectado", 0},
      {"both up, without it", s.fb_plain, s.fb_password, mysql, s.mysql_password, "",
       "Firebird: conectado, Fiscal=N", "MySQL: conectado", 0},
      {"Base from SYS_INFO.INI replaces the defined database and login", s.fb_plain, "X9X9X9",
       mysql, s.mysql_password, s.fb_fiscal, "Firebird: conectado, Fiscal=S", "MySQL: conectado",
       0},
      {"wrong Firebird password", s.fb_fiscal, "ERRADA123", mysql, s.mysql_password, "",
       "Firebird: Erro: Firebird (conexão): Your user name and password are not defined", "MySQL: conectado", 1},
      {"wrong MySQL password", s.fb_fiscal, s.fb_password, mysql, "errada-456", "",
       "Firebird: conectado, Fiscal=S", "MySQL: Erro: MySQL (conexão): Access denied for user 'quenmar'", 1},
      {"servers down", "127.0.0.1/" + down + ":FISCAL", s.fb_password, "127.0.0.1:" + down,
       s.mysql_password, "", "Firebird: Erro: ", "MySQL: Erro: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeploymentDir d;
    d.write(c.fb_database, c.fb_password, c.mysql_server);
    d.mysql_login(s.mysql_user, c.mysql_password);
    if (!c.sys_info.empty()) {
      write_file(d.dir.file("SYS_INFO.INI"), "DADOS_SISTEMA=" + c.sys_info + "\r\n");
      // servidor.cfg's user and password double as the Firebird login.
      ASSERT_EQ(quenmar_config({"--dir", d.path(), "set", "Porta=211", "Usuario=SYSDBA", "Senha"},
                               s.fb_password + "\n")
                    .status,
                0);
    }
    const Outcome r = quenmar_config({"--dir", d.path(), "db-check"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Collects the text before each newline; anything after the last one is dropped. "a\nb\n"
    // gives "a" from 0 to 1 and "b" from 2 to 3, then find fails at 4 and the loop ends.
    const auto lines = [&] {
      std::vector<std::string> v;
      for (std::size_t a = 0, b; (b = r.out.find('\n', a)) != std::string::npos; a = b + 1)
        v.push_back(r.out.substr(a, b - a));
      return v;
    }();
    // Fatal, because the next checks index both lines.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    // Prefixes, since the text after them can depend on the server and its client library.
    EXPECT_THAT(lines[0], StartsWith(c.firebird));
    EXPECT_THAT(lines[1], StartsWith(c.mysql_line));
    // The case's own passwords are searched for too: a wrong one must stay out of the messages
    // just like a real one. Both streams count.
    for (const auto& secret : {s.fb_password, s.mysql_password, c.fb_password, c.mysql_password}) {
      EXPECT_THAT(r.out, Not(HasSubstr(secret)));
      EXPECT_THAT(r.err, Not(HasSubstr(secret)));
    }
  }
}

// The Firebird client library the search finds is the one the driver uses.
TEST_F(DbCheck, LoadsTheClientLibraryFound) {
  const std::string system_copy = multiarch_library_dir() + "/libfbclient.so.2";
  if (!fs::exists(system_copy)) GTEST_SKIP() << "no " << system_copy << " to copy";
  // The broken row expects an error and no connection, so an unusable file in the first place
  // searched ends the attempt; the system's good copy is not tried in its stead.
  struct Case {
    const char* what;
    bool real;  // a copy of the real library, or a file that is none
    std::string firebird;
  } const cases[] = {
      {"a copy beside the deployment", true, "Firebird: conectado, Fiscal=S"},
      {"a broken file beside the deployment", false,
       "Firebird: Erro: Biblioteca cliente "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeploymentDir d;
    d.write(s.fb_fiscal, s.fb_password, "127.0.0.1:" + s.mysql_port);
    d.mysql_login(s.mysql_user, s.mysql_password);
    // db-check works in its deployment folder: the first place searched.
    const std::string planted = d.dir.file("libfbclient.so.2");
    if (c.real)
      fs::copy_file(system_copy, planted);
    else
      write_file(planted, "not a library");
    const Outcome r = quenmar_config({"--dir", d.path(), "db-check"});
    EXPECT_THAT(r.out, StartsWith(c.firebird)) << r.err;
    // A connection alone would prove little, since the system's library could have made it. The
    // planted file's full path has to turn up in one of the two streams, as a notice or within the
    // error.
    EXPECT_THAT(r.out + r.err, HasSubstr(planted));
  }
}

// `driver`: none for the default driver.
std::shared_ptr<DatabaseSetup> server_setup(const Servers& s, const std::string& fb_database,
                                            SqlDriver* driver = nullptr) {
  auto setup = std::make_shared<DatabaseSetup>();
  setup->driver = driver;
  // Filled by position, so the order must follow the members of the definitions. The MySQL user
  // and password go in converted to CP1252 and then through embaralha; the Firebird pair goes in
  // as it is.
  setup->definitions = {fb_database,
                        s.fb_user,
                        s.fb_password,
                        "127.0.0.1:" + s.mysql_port,
                        s.mysql_database,
                        embaralha(to_cp1252(s.mysql_user)),
                        embaralha(to_cp1252(s.mysql_password))};
  return setup;
}

TEST_F(FirebirdServer, ColumnTestAnswersForAnyLetterCaseAndQuotes) {
  SettingsStore settings;
  ServerModuleDatabase db(settings, server_setup(s, s.fb_fiscal));
  // Opening the connection is enough to set Fiscal; DSServerModuleCreate is not called here.
  db.FDConnection1.Open();
  EXPECT_TRUE(db.Fiscal);
  const std::string numero_mdfe =
      "SELECT COUNT(*) CT FROM RDB$RELATION_FIELDS where RDB$FIELD_NAME='NUMERO' AND "
      "RDB$RELATION_NAME='MDFE'";
  // The false rows cover a column that belongs to another table, one that is missing, and a quote
  // in the name. Pasted in unchanged, the last would read ='NUMERO' OR ''='' and the test would
  // match existing columns.
  const struct {
    const char* campo;
    const char* tabela;
    bool exists;
  } cases[] = {
      {"NUMERO", "MDFE", true},           {"numero", "mdfe", true},
      {"Numero", "Mdfe", true},           {"ID", "mdfe", true},
      {"NUMERO", "AGENTE", false},        {"SERIE", "MDFE", false},
      {"NUMERO' OR ''='", "MDFE", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db.existeCampo(c.campo, c.tabela), c.exists) << c.campo << " " << c.tabela;
    // One line after every call: the statement is replaced, not added to the one before.
    ASSERT_EQ(db.FDQuery2.SQL.size(), 1u);
    EXPECT_EQ(db.FDQuery2.SQL[0], column_test_sql(c.campo, c.tabela));
  }
  // The loop compares with column_test_sql, which would agree with itself whatever it built. This
  // compares with a statement written out by hand, from lower-case names to upper-case ones.
  db.existeCampo("numero", "mdfe");
  EXPECT_EQ(db.FDQuery2.SQL[0], numero_mdfe);
}

// One statement for either server, read through the module's queries.
long long count_rows(ServerModuleDatabase& db, DatabaseKind kind, const std::string& where = {}) {
  DbQuery& q = kind == DatabaseKind::firebird ? db.FDQuery1 : db.MyQuery1;
  // `+` binds tighter than `?:`, so `where` joins the MariaDB statement alone and Firebird counts
  // the whole of MDFE. Callers give a condition with DatabaseKind::mysql only.
  q.SQL = {kind == DatabaseKind::firebird ? "SELECT COUNT(*) CT FROM MDFE"
                                          : "SELECT COUNT(*) CT FROM registro" + where};
  q.Open();
  const long long n = q.FieldAsInteger("CT");
  q.Close();
  return n;
}

// These are the names the control script takes, so they are more than trace text:
// DatabaseKind::mysql has to become "mariadb".
const char* server_name(DatabaseKind kind) {
  return kind == DatabaseKind::firebird ? "firebird" : "mariadb";
}

DbConnection& connection(ServerModuleDatabase& db, DatabaseKind kind) {
  return kind == DatabaseKind::firebird ? db.FDConnection1 : db.MyDatabase1;
}

TEST_F(Recovery, RestartedServerServesTheFailedOperation) {
  for (const DatabaseKind kind : {DatabaseKind::firebird, DatabaseKind::mysql}) {
    SCOPED_TRACE(server_name(kind));
    // Declared first and so destroyed last: the module and its connections are gone before the
    // start command runs, and the server is up again for the next pass of the loop.
    Restarter restart{s, server_name(kind)};
    SettingsStore settings;
    ServerModuleDatabase db(settings, server_setup(s, s.fb_fiscal));
    db.DSServerModuleCreate();
    // The connection has to be open before the stop, or the later count would simply make a first
    // connection and show nothing about recovery.
    connection(db, kind).Open();
    const long long before = count_rows(db, kind);

    // Restarted between two operations: the next one finds the old
    // connection dead and runs on a new one.
    s.run_control(std::string("stop ") + server_name(kind));
    s.run_control(std::string("start ") + server_name(kind));
    EXPECT_EQ(count_rows(db, kind), before);

    // Down when the operation starts, back while it is retried.
    s.run_control(std::string("stop ") + server_name(kind));
    // count_rows blocks this thread while it retries, so the start has to come from another. The
    // 400 ms let the operation begin against a stopped server.
    std::thread back([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      std::system((s.control + " start " + server_name(kind)).c_str());
    });
    EXPECT_EQ(count_rows(db, kind), before);
    // A thread must be joined before its object is destroyed, and its lambda refers to locals of
    // this pass.
    back.join();
    EXPECT_TRUE(connection(db, kind).Connected());
  }
}

TEST_F(Recovery, ServerThatStaysDownFailsAfterTheBound) {
  for (const DatabaseKind kind : {DatabaseKind::firebird, DatabaseKind::mysql}) {
    SCOPED_TRACE(server_name(kind));
    Restarter restart{s, server_name(kind)};
    auto setup = server_setup(s, s.fb_fiscal);
    // Set before the module is built from the setup. The 1500 ms keep the wait short and appear in
    // the expected message as "1,5 s", in seconds with a decimal comma.
    setup->recovery_limit = std::chrono::milliseconds(1500);
    SettingsStore settings;
    ServerModuleDatabase db(settings, setup);
    db.DSServerModuleCreate();
    connection(db, kind).Open();
    s.run_control(std::string("stop ") + server_name(kind));
    try {
      count_rows(db, kind);
      ADD_FAILURE() << "the operation succeeded with the server down";
    } catch (const DatabaseError& e) {
      EXPECT_THAT(e.what(), HasSubstr("perdida e não restabelecida em 1,5 s"));
    }
    // After giving up, the connection is left closed instead of counting as open on a dead link.
    EXPECT_FALSE(connection(db, kind).Connected());
  }
}

// The remainder is 0 to 999999999, so the result is 1 to 1000000000 and fits an int. Committed
// rows are not deleted by the tests and the server is shared, so a random id keeps each test's
// counts to its own rows.
int random_id() {
  std::random_device rd;
  return static_cast<int>(rd() % 1000000000u) + 1;
}

TEST_F(Recovery, TransactionLostWithTheConnectionIsNotRetried) {
  Restarter restart{s, "mariadb"};
  SettingsStore settings;
  ServerModuleDatabase db(settings, server_setup(s, s.fb_fiscal));
  db.DSServerModuleCreate();
  const std::string id = std::to_string(random_id());
  db.MyDatabase1.StartTransaction();
  db.MyDatabase1.execute("test", "INSERT INTO registro (id) VALUES (" + id + ")");
  // Stopping the server discards the uncommitted insert. The new connection knows nothing of the
  // transaction, so repeating just the next statement there would store half of the work.
  s.run_control("stop mariadb");
  s.run_control("start mariadb");
  try {
    db.MyDatabase1.execute("test", "INSERT INTO registro (id) VALUES (" + id + ")");
    ADD_FAILURE() << "the second half of the transaction ran alone";
  } catch (const DatabaseError& e) {
    EXPECT_THAT(e.what(), HasSubstr("a transação em andamento foi perdida"));
  }
  // The connection is back and holds neither half.
  EXPECT_FALSE(db.MyDatabase1.InTransaction());
  // Counts 0 only if the first insert was rolled back and the second was not run again; a silent
  // retry would leave 1.
  EXPECT_EQ(count_rows(db, DatabaseKind::mysql, " WHERE id = " + id), 0);
}

TEST_F(MysqlServer, InnerCommitCommitsTheOuterTransactionToo) {
  SettingsStore settings;
  ServerModuleDatabase db(settings, server_setup(s, s.fb_fiscal));
  // A second session, which sees a row only once it is committed. Asking `db` itself would show
  // its own uncommitted insert.
  ServerModuleDatabase other(settings, server_setup(s, s.fb_fiscal));
  db.DSServerModuleCreate();
  other.DSServerModuleCreate();
  const std::string id = std::to_string(random_id());
  db.MyDatabase1.StartTransaction();
  // Started again with one already open: a single Commit below has to end both levels and leave
  // InTransaction false.
  db.MyDatabase1.StartTransaction();
  db.MyDatabase1.execute("test", "INSERT INTO registro (id) VALUES (" + id + ")");
  EXPECT_EQ(count_rows(other, DatabaseKind::mysql, " WHERE id = " + id), 0);
  db.MyDatabase1.Commit();
  EXPECT_FALSE(db.MyDatabase1.InTransaction());
  EXPECT_EQ(count_rows(other, DatabaseKind::mysql, " WHERE id = " + id), 1);
}

TEST_F(MysqlServer, StatementErrorIsNotTakenForALostConnection) {
  SettingsStore settings;
  ServerModuleDatabase db(settings, server_setup(s, s.fb_fiscal));
  db.DSServerModuleCreate();
  // Misspelt on purpose, so that the server refuses the statement over a healthy connection.
  db.MyQuery1.SQL = {"SELEC 1"};
  try {
    db.MyQuery1.Open();
    ADD_FAILURE() << "a wrong statement ran";
  } catch (const DatabaseError& e) {
    // The server's own words must come through, not the text of a lost connection, and the
    // connection has to stay open afterwards.
    EXPECT_THAT(e.what(), HasSubstr("SQL syntax"));
  }
  EXPECT_TRUE(db.MyDatabase1.Connected());
}

// The client libraries' C interfaces, with no Qt: a row's columns come back
// as text with their names, NULL as none, on both servers.
TEST_F(ClientApiDriver, FirstRowOnBothServers) {
  // The fourth column checks that the scale survives: both servers must give "2.50", though
  // MariaDB is handed 2.5. WHERE 1 = 0 makes a result without rows, expected as an empty row and
  // not as an error.
  const struct {
    DatabaseKind kind;
    std::string sql;
    DbRow row;
  } cases[] = {
      {DatabaseKind::firebird,
       "SELECT 1 AS A, CAST(NULL AS INTEGER) AS B, 'ação' AS C, CAST(2.50 AS NUMERIC(9,2)) AS D "
       "FROM RDB$DATABASE",
       {{"A", "1"}, {"B", std::nullopt}, {"C", "ação"}, {"D", "2.50"}}},
      {DatabaseKind::firebird, "SELECT 1 AS A FROM RDB$DATABASE WHERE 1 = 0", {}},
      {DatabaseKind::mysql, "SELECT 1 AS A, NULL AS B, 'ação' AS C, CAST(2.5 AS DECIMAL(9,2)) AS D",
       {{"A", "1"}, {"B", std::nullopt}, {"C", "ação"}, {"D", "2.50"}}},
      {DatabaseKind::mysql, "SELECT 1 AS A FROM DUAL WHERE 1 = 0", {}},
  };
  for (const auto& c : cases) {
    LinkOptions o;
    o.kind = c.kind;
    // Firebird's location, with host and port, is all in `database`; MySQL takes host and port as
    // separate options.
    if (c.kind == DatabaseKind::firebird) {
      o.database = s.fb_fiscal;
      o.user = s.fb_user;
      o.password = s.fb_password;
      o.client_library = find_firebird_client({});
    } else {
      o.host = "127.0.0.1";
      o.port = std::stoi(s.mysql_port);
      o.database = s.mysql_database;
      o.user = s.mysql_user;
      o.password = s.mysql_password;
      o.client_library = find_mysql_client({});
    }
    const auto link = client_api_driver().open(o);
    EXPECT_EQ(link->first_row(c.sql), c.row) << c.sql;
    // Asked after rows and empty results alike: reading one row must leave the link usable.
    EXPECT_TRUE(link->alive());
  }
}

// The session's components through the C interfaces: the column test on
// both Firebird databases, a MySQL transaction seen by another session only
// once committed, and a wrong password refused without showing it.
TEST_F(ClientApiDriver, SessionComponentsOpenQueryAndCommit) {
  SettingsStore settings;
  SqlDriver* const driver = &client_api_driver();
  // Each pass opens a module of its own, so Fiscal cannot carry over from one database to the
  // other.
  for (const auto& [location, fiscal] :
       {std::pair{s.fb_fiscal, true}, std::pair{s.fb_plain, false}}) {
    ServerModuleDatabase db(settings, server_setup(s, location, driver));
    db.FDConnection1.Open();
    EXPECT_EQ(db.Fiscal, fiscal) << location;
  }

  ServerModuleDatabase db(settings, server_setup(s, s.fb_fiscal, driver));
  ServerModuleDatabase other(settings, server_setup(s, s.fb_fiscal, driver));
  db.DSServerModuleCreate();
  other.DSServerModuleCreate();
  const std::string id = std::to_string(random_id());
  db.MyDatabase1.StartTransaction();
  db.MyDatabase1.execute("test", "INSERT INTO registro (id) VALUES (" + id + ")");
  EXPECT_EQ(count_rows(other, DatabaseKind::mysql, " WHERE id = " + id), 0);
  db.MyDatabase1.Commit();
  EXPECT_EQ(count_rows(other, DatabaseKind::mysql, " WHERE id = " + id), 1);

  // The random id makes this a text that would not stand in an error message by chance, so finding
  // it there means the password was shown.
  const std::string wrong = "ERRADA" + id;
  for (const DatabaseKind kind : {DatabaseKind::firebird, DatabaseKind::mysql}) {
    LinkOptions o;
    o.kind = kind;
    o.password = wrong;
    if (kind == DatabaseKind::firebird) {
      o.database = s.fb_fiscal;
      o.user = s.fb_user;
    } else {
      o.host = "127.0.0.1";
      o.port = std::stoi(s.mysql_port);
      o.database = s.mysql_database;
      o.user = s.mysql_user;
    }
    try {
      // The link is not kept, since open has to throw for a wrong password.
      client_api_driver().open(o);
      ADD_FAILURE() << server_name(kind) << ": a wrong password opened";
    } catch (const DatabaseError& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr(wrong))) << server_name(kind);
    }
  }
}

}  // namespace
