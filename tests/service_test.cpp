// The service program end to end (support/service_process): its ports, its
// start steps and their error files, stale temporaries, its unit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "client/http_client.hpp"
#include "client/tcp_client.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "protocol/print_value.hpp"
#include "printing/print_engine.hpp"
#include "server/server_container.hpp"
#include "server/server_health.hpp"
#include "service/systemd.hpp"
#include "support/fifo_printer.hpp"
#include "support/service_process.hpp"
#include "support/settings_support.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using namespace std::chrono_literals;
using quenmar::test::free_porta;
using quenmar::test::listen_on;
using quenmar::test::listening_ports;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using quenmar::test::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// Runs the service program as a child process and judges it from outside: by the ports it listens
// on, the bytes that reach the printer, its output, its error files, its notify messages and its
// exit code. The start tests prepare settings through the fixture, then call start(), probe the
// process and finally stop() it, so whatever a start step reads must be in place before start().
// The install tests use run_to_end() instead, because those runs end by themselves. The notifier
// test starts no process: it builds the engine, the container and the notifier here, so that it
// can slow the printer down in the middle of a job.
struct Finished {
  int status = -1;  // exit code, or 128 + signal
  std::string out;  // standard output and error together
};

// Runs the program to its end (INSTALL and UNINSTALL).
Finished run_to_end(const std::vector<std::string>& args, const test::Env& env,
                    const std::string& out_path) {
  // The install test passes one path for several runs. Removing the file first keeps an earlier
  // run's text out of r.out, which matters where a silent run must print nothing.
  std::remove(out_path.c_str());
  Finished r;
  const pid_t pid = test::spawn(args, env, out_path);
  // A failed spawn leaves status at -1, which no caller expects, so the caller's own check reports
  // it.
  if (pid < 0) return r;
  // The wait has no time limit, so args must make the program end by itself. The output is read
  // only after the exit, when the program can write no more.
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = test::exit_code(status);
  r.out = read_file(out_path);
  return r;
}

using ServiceTest = test::ServiceFixture;
constexpr const char* kProgram = "QuenmarDatasnapPrinterService";

TEST_F(ServiceTest, ValidConfigurationOpensBothPortsAndPrints) {
  const int porta = free_porta();
  ASSERT_GT(porta, 0);
  configure(porta);
  database_location();
  ASSERT_TRUE(start()) << output();

  // The sets are compared whole, so an extra port fails the test as much as a missing one. The TCP
  // port follows from Porta: 8080 would give 18080.
  EXPECT_EQ(listening_ports(pid_), (std::set<int>{porta, 10000 + porta}));
  for (int step = 1; step <= 4; ++step) EXPECT_FALSE(fs::exists(error_file(step))) << step;

  const auto http = http_print("127.0.0.1", static_cast<unsigned short>(porta), "CAIXA", "SEGREDO",
                               "Olá\nlinha 2", false);
  EXPECT_EQ(http.text, "Realizada com sucesso.");
  // The text arrives as UTF-8 and is printed in a one-byte code page: the two bytes of "á" become
  // E1. The line feed becomes CR LF, and the last line gets a CR LF that the request did not have.
  EXPECT_EQ(read_file(printer_), "Ol\xE1\r\nlinha 2\r\n");

  TcpClient tcp("127.0.0.1", static_cast<unsigned short>(10000 + porta), "CAIXA", "SEGREDO");
  EXPECT_EQ(tcp.print_texto("CAIXA", "SEGREDO", encode_print_value("Pelo TCP: ação")),
            "Realizada com sucesso.");
  tcp.close();
  // The whole content is compared again, so nothing of the HTTP job may stand before the text of
  // the TCP job.
  EXPECT_EQ(read_file(printer_), "Pelo TCP: a\xE7\xE3o\r\n");

  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(ServiceTest, MissingSettingsWritesFileTwoAndKeepsRunningWithoutPorts) {
  // configure() is left out on purpose, so there is no servidor.cfg and step 2 fails.
  // database_location() is still called, which keeps step 3 from failing too.
  database_location();
  ASSERT_TRUE(start()) << output();

  const std::string text = read_file(error_file(2));
  // The error file is in CP1252 while the literals here are UTF-8, so the expected text has to be
  // converted before "ç" and "ã" can match.
  EXPECT_THAT(text, HasSubstr(to_cp1252("Arquivo de configuração não encontrado")));
  EXPECT_THAT(text, HasSubstr("servidor.cfg"));
  // One line, ended by CR LF, in CP1252.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  // The first line break must be the final pair. In a text of 60 bytes the first CR or LF has to
  // be at index 58; a break further forward would mean a second line.
  EXPECT_EQ(text.find_first_of("\r\n"), text.size() - 2);
  for (int step : {1, 3, 4}) EXPECT_FALSE(fs::exists(error_file(step))) << step;

  EXPECT_TRUE(listening_ports(pid_).empty());
  // The pause gives a process that ends shortly after its failed start the time to do so, which an
  // immediate running() would miss.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(running());
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(ServiceTest, HeldTcpPortWritesFileFourAndKeepsRunning) {
  const int porta = free_porta();
  ASSERT_GT(porta, 0);
  configure(porta);
  database_location();
  // The port must be taken before start(), so that the service finds it in use at step 4. It is
  // released once start() has returned.
  const int held = listen_on(10000 + porta);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(start()) << output();
  ::close(held);

  const std::string text = read_file(error_file(4));
  EXPECT_THAT(text, HasSubstr(std::to_string(10000 + porta)));
  EXPECT_THAT(text, HasSubstr("TCP"));
  EXPECT_EQ(text.find_first_of("\r\n"), text.size() - 2);
  // Only the TCP port was held, yet the HTTP port must be closed too: the service opens both or
  // neither. The held port is free again by now, so this also shows that it has not been taken up
  // late.
  EXPECT_TRUE(listening_ports(pid_).empty());
  EXPECT_TRUE(running());
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(ServiceTest, SecondFailingStartLeavesOnlyItsText) {
  database_location();
  // First a longer text (a five-digit Porta gives no TCP port), then a
  // shorter one (the TCP port held): nothing of the first may remain.
  configure(65000);
  ASSERT_TRUE(start()) << output();
  ASSERT_EQ(stop(SIGTERM), 0);
  const std::string first = read_file(error_file(4));
  // 165000 is the digit 1 put before 65000, not 10000 + 65000 = 75000. For a four-digit Porta both
  // ways agree (8080 gives 18080), which is what the 10000 + porta in these tests relies on.
  // 165000 is above 65535, the highest port there is.
  EXPECT_THAT(first, HasSubstr("165000"));

  const int porta = free_porta();
  ASSERT_GT(porta, 0);
  configure(porta);
  const int held = listen_on(10000 + porta);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(start()) << output();
  ::close(held);
  ASSERT_EQ(stop(SIGTERM), 0);
  const std::string second = read_file(error_file(4));
  // The test proves something only if the second text is the shorter one. If 60 bytes were written
  // over 70 without truncating, the first CR would be at 58 while size() - 2 is 68, and the last
  // check would fail.
  ASSERT_LT(second.size(), first.size());
  EXPECT_THAT(second, HasSubstr(std::to_string(10000 + porta)));
  EXPECT_EQ(second.find_first_of("\r\n"), second.size() - 2);
}

// Under systemd's watchdog (NOTIFY_SOCKET and WATCHDOG_USEC as systemd sets
// them): READY once both ports listen, STATUS with the ports and the queue,
// heartbeats at half the interval, STOPPING at the end and nothing after.
TEST_F(ServiceTest, ToldToSystemdReadyStatusHeartbeatsAndStopping) {
  const int porta = free_porta();
  ASSERT_GT(porta, 0);
  configure(porta);
  database_location();
  // The interval is one second, so a heartbeat is due every 500 ms.
  ASSERT_TRUE(start({{"WATCHDOG_USEC", "1000000"}})) << output();
  EXPECT_EQ(listening_ports(pid_), (std::set<int>{porta, 10000 + porta}));
  const std::string ports = "Servidor iniciado: HTTP na porta " + std::to_string(porta) +
                            ", TCP na porta " + std::to_string(10000 + porta);
  // READY and the first STATUS must come in one message, joined by a line feed.
  EXPECT_EQ(ready_, "READY=1\nSTATUS=" + ports);

  // Two seconds: about four heartbeats, and the queue's length once.
  std::vector<std::string> messages;
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end)
    if (auto m = notify_->next(50); !m.empty()) messages.push_back(m);
  const auto beats = std::count(messages.begin(), messages.end(), "WATCHDOG=1");
  // Two seconds at 500 ms each give about 4; the range of 2 to 6 leaves room for a slow machine
  // and for a beat at either edge.
  EXPECT_GE(beats, 2);
  EXPECT_LE(beats, 6);
  EXPECT_THAT(messages, ::testing::Contains("STATUS=" + ports + "; 0 trabalhos na fila"));

  // It prints while watched.
  const auto http = http_print("127.0.0.1", static_cast<unsigned short>(porta), "CAIXA", "SEGREDO",
                               "um", false);
  EXPECT_EQ(http.text, "Realizada com sucesso.");

  ::kill(pid_, SIGTERM);
  // The signal is sent directly so that the messages can be read while the process shuts down.
  // Heartbeats or status texts may still come before STOPPING=1, so the loop reads past them; an
  // empty string means that nothing came for 5 seconds, and ends it.
  std::vector<std::string> last;
  for (std::string m; !(m = notify_->next(5000)).empty();) {
    last.push_back(m);
    if (m == "STOPPING=1") break;
  }
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), "STOPPING=1");
  EXPECT_EQ(notify_->next(300), "") << "nothing after STOPPING";
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

// The heartbeats stop while the print worker is stuck in one job and come
// back once it ends: the service's notifier on the server's own health
// check, to a real notify socket.
TEST(ServiceNotifier, HeartbeatsStopWhileThePrintWorkerIsStuck) {
  // Locals are destroyed in reverse order. The container is built on the store and the engine, and
  // the engine prints to the FIFO, so each is declared after what it uses.
  TempDir dir;
  test::FifoPrinter printer(dir.file("impressora"));
  SettingsStore store;
  store.publish(test::raw_settings(printer.path()));
  PrintEngine engine{nullptr};
  // The short limit lets the health verdict change within the test's run time.
  engine.set_stall_timeout(1s);
  TServerContainer1 container(store, engine);
  const int porta = free_porta();
  ASSERT_GT(porta, 0);
  container.set_ports(1, 1, porta);
  container.DSServer1.Start();
  // The name is put in the environment before the notifier is built and taken out after the
  // notifier's block has ended, so that later tests in this process do not inherit it.
  test::NotifySocket socket;
  ::setenv("NOTIFY_SOCKET", socket.name().c_str(), 1);
  // Counts the heartbeats that come within `span`.
  const auto heartbeats = [&](std::chrono::milliseconds span) {
    // Other messages, such as STATUS, are read and dropped. A call therefore also empties the
    // socket of what has queued up, which is used below to discard late heartbeats.
    int beats = 0;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end)
      if (socket.next(20) == "WATCHDOG=1") ++beats;
    return beats;
  };
  // The notifier and the test's own waits share this one check, so both go by the same verdict.
  const auto healthy = [&] { return server_health(engine, &container.listener()).healthy; };
  {
    // The interval is 400 ms, so a heartbeat is due every 200 ms: about 5 in the second measured
    // next, of which 3 are enough.
    ServiceNotifier notifier(healthy, [] { return std::string("estado"); },
                             std::chrono::microseconds(400000), 100ms);
    EXPECT_GE(heartbeats(1000ms), 3);

    // A printer that takes a page every 100 ms: about 40 s of printing.
    printer.trickle(true);
    // 1600 * 1024 bytes are 400 pages of 4096 bytes; at 100 ms each that is 40 s, far longer than
    // the checks made while the job is still running.
    const std::size_t size = 1600 * 1024;
    // The callback captures the promise by reference, so the promise must outlive the job.
    // ended.get() below waits for the job's result before the block is left.
    std::promise<std::string> status;
    engine.submit_bytes(store.snapshot(), std::string(size, 'x'),
                        [&](std::string s) { status.set_value(std::move(s)); });
    auto ended = status.get_future();
    // The deadline keeps a verdict that never changes from hanging the test. Reading the socket in
    // the loop serves as the pause between two checks and takes away the heartbeats sent
    // meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (healthy() && std::chrono::steady_clock::now() < deadline) socket.next(100);
    ASSERT_FALSE(healthy());
    // A heartbeat sent just before the verdict changed may still be on its way.
    heartbeats(1000ms);
    EXPECT_EQ(heartbeats(1500ms), 0) << "heartbeats while the worker is stuck";
    // The job must still be unfinished here; otherwise the silence just measured would not have
    // been that of a stuck worker.
    ASSERT_EQ(ended.wait_for(0s), std::future_status::timeout);

    // With the slow mode off the rest of the job can go through, and get() blocks until the
    // callback has delivered the result.
    printer.trickle(false);
    EXPECT_EQ(ended.get(), "Realizada com sucesso.");
    EXPECT_GE(heartbeats(1000ms), 2) << "heartbeats once the job has ended";
  }
  ::unsetenv("NOTIFY_SOCKET");
}

TEST_F(ServiceTest, StopSignalsEndTheProcessCleanly) {
  // Each signal gets a new process. No settings are written, so a clean end is also required of a
  // service whose start steps failed. A process killed by the signal itself would not end with
  // exit code 0.
  for (const int sig : {SIGTERM, SIGINT}) {
    ASSERT_TRUE(start()) << output();
    EXPECT_EQ(stop(sig), 0) << strsignal(sig) << "\n" << output();
  }
}

// What stands at an error file's path: an entry a previous run or another
// local user left there.
enum class Planted { symlink, fifo, folder };

// Adds nothing but the parameter: each TEST_P below runs once for each kind of planted entry.
class ServiceErrorFileTest : public ServiceTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(ServiceErrorFileTest, UnwritableFileIsLoggedWithoutFollowingItAndTheStartGoesOn) {
  // The symbolic link points at this file. If the service wrote through the link, the text
  // "untouched" would be gone.
  const std::string victim = dir_.file("victim.txt");
  write_file(victim, "untouched");
  const std::string path = error_file(2);
  switch (GetParam()) {
    case Planted::symlink:
      fs::create_symlink(victim, path);
      break;
    case Planted::fifo:
      // The FIFO has no reader, so an ordinary blocking open for writing would hang the start
      // here.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Planted::folder:
      fs::create_directory(path);
      break;
  }
  // No servidor.cfg (step 2 fails) and no SYS_INFO.INI: step 3 runs after
  // the unwritable file 2 and writes its own file.
  ASSERT_TRUE(start()) << output();
  // The program's output is compared as UTF-8, without the conversion to CP1252 that the error
  // files need.
  EXPECT_THAT(output(), HasSubstr("Etapa 2 da partida: Arquivo de configuração não encontrado"));
  EXPECT_THAT(output(), HasSubstr("não foi possível gravar " + path));
  // The reason in Portuguese, never the C library's text.
  const int reason = GetParam() == Planted::symlink ? ELOOP
                     : GetParam() == Planted::fifo  ? ENXIO
                                                    : EISDIR;
  // Each reason shows how the open was refused: ELOOP for a symbolic link that is not followed,
  // ENXIO for a non-blocking open of a FIFO without a reader, EISDIR for a folder opened for
  // writing.
  EXPECT_THAT(output(), HasSubstr("não foi possível gravar " + path + ": " +
                                  system_message(reason) + " (" + path + "))"));
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_TRUE(fs::exists(error_file(3)));
}

// The same, planted by another local user in a shared folder such as the
// error files once used: the service still serves.
TEST_P(ServiceErrorFileTest, EntryPlantedByAnotherUserIsLoggedAndTheStartGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting as another user (nobody) needs root";
  // The other user must be able to pass through the test's folder to reach the error folder inside
  // it.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  // Mode 1777, as on /tmp: everyone may create entries, but the sticky bit stops ordinary users
  // from removing those of others.
  fs::permissions(errors_, fs::perms::all | fs::perms::sticky_bit);
  const std::string victim = dir_.file("victim.txt");
  write_file(victim, "untouched");
  const std::string path = error_file(3);
  const std::string as_nobody = "runuser -u nobody -- ";
  switch (GetParam()) {
    case Planted::symlink:
      ASSERT_EQ(std::system((as_nobody + "ln -s '" + victim + "' '" + path + "'").c_str()), 0);
      break;
    case Planted::fifo:
      ASSERT_EQ(std::system((as_nobody + "mkfifo '" + path + "'").c_str()), 0);
      break;
    case Planted::folder:
      ASSERT_EQ(std::system((as_nobody + "mkdir '" + path + "'").c_str()), 0);
      break;
  }
  struct stat planted {};
  // lstat looks at the entry itself; stat would follow the symbolic link and report on the victim
  // file. The owner check then confirms that the entry really belongs to another user.
  ASSERT_EQ(::lstat(path.c_str(), &planted), 0);
  ASSERT_NE(planted.st_uid, 0u);

  // No SYS_INFO.INI, as in the package: step 3 fails on every start.
  const int porta = free_porta();
  ASSERT_GT(porta, 0);
  configure(porta);
  ASSERT_TRUE(start()) << output();
  EXPECT_EQ(listening_ports(pid_), (std::set<int>{porta, 10000 + porta}));
  EXPECT_EQ(http_print("127.0.0.1", static_cast<unsigned short>(porta), "CAIXA", "SEGREDO",
                       "depois da etapa 3", false)
                .text,
            "Realizada com sucesso.");
  EXPECT_THAT(output(), HasSubstr("Etapa 3 da partida: "));
  EXPECT_THAT(output(), HasSubstr("SYS_INFO.INI"));
  EXPECT_THAT(output(), HasSubstr("não foi possível gravar " + path));
  EXPECT_EQ(read_file(victim), "untouched");
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  // The same inode and mode as before show that the service neither replaced the entry nor changed
  // its permissions.
  EXPECT_EQ(after.st_ino, planted.st_ino);
  EXPECT_EQ(after.st_mode, planted.st_mode);
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

// Gives each case a readable suffix in place of an index. googletest accepts only letters, digits
// and underscores here, and the names must differ from one another.
std::string planted_name(const ::testing::TestParamInfo<Planted>& info) {
  switch (info.param) {
    case Planted::symlink:
      return "Symlink";
    case Planted::fifo:
      return "Fifo";
    case Planted::folder:
      return "Folder";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceErrorFileTest,
                         ::testing::Values(Planted::symlink, Planted::fifo, Planted::folder),
                         planted_name);

TEST_F(ServiceTest, ErrorFilesGoToTheLogsFolderSystemdMakes) {
  const fs::path logs = dir_.path() / "logs";
  fs::create_directories(logs);
  database_location();
  // With no path in QUENMAR_ERROR_DIR, the folder named by LOGS_DIRECTORY is the one expected to
  // receive the file.
  ASSERT_TRUE(start({{"QUENMAR_ERROR_DIR", nullptr}, {"LOGS_DIRECTORY", logs.c_str()}}))
      << output();
  EXPECT_THAT(read_file((logs / "teste2_err.txt").string()),
              HasSubstr(to_cp1252("Arquivo de configuração não encontrado")));
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(ServiceTest, StaleTemporariesAreRemovedAtStart) {
  // What a kill in the middle of writing leaves, beside files that must stay.
  const std::vector<std::string> stale{".implantacao.ini.Ab3xYz", ".servidor.cfg.0q9W8e"};
  const std::vector<std::string> kept{".implantacao.ini.toolong1", ".outro.ini.Ab3xYz",
                                      "implantacao.ini.Ab3xYz"};
  for (const auto& name : stale) write_file((prog_ / name).string(), "[pc1]\nkey=");
  for (const auto& name : kept) write_file((prog_ / name).string(), "fica");
  // This name fits the pattern completely, so only its being a folder can save it.
  fs::create_directory(prog_ / ".servidor.cfg.d1r3ct");
  const int porta = free_porta();
  ASSERT_GT(porta, 0);
  configure(porta);
  database_location();
  ASSERT_TRUE(start()) << output();
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(prog_ / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file((prog_ / name).string()), "fica") << name;
  EXPECT_TRUE(fs::is_directory(prog_ / ".servidor.cfg.d1r3ct")) << "only files are removed";
  EXPECT_THAT(output(), HasSubstr((prog_ / stale[0]).string()));
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(ServiceTest, InstallAndUninstallWriteAndRemoveTheUnit) {
  const fs::path units = dir_.path() / "units";
  fs::create_directories(units);
  const std::string unit = (units / "QuenmarDSPrinterService.service").string();
  // The pairs hold bare pointers into units, which must therefore outlive env. The variable leads
  // the program to a folder of the test instead of the system's unit folder.
  const std::vector<std::pair<std::string, const char*>> env{{"QUENMAR_UNIT_DIR", units.c_str()}};
  const std::string out = dir_.file("install.txt");

  Finished r = run_to_end({program(), "/install"}, env, out);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, StartsWith("Service installed successfully\n"));
  const std::string text = read_file(unit);
  // Its own user in the printers' group, no privilege but the low port, a
  // read-only system and no home folders, a restart after a crash.
  for (const std::string& line : std::vector<std::string>{
           "Description=QuenmarDSPrinterService\n", "Type=notify\n", "User=quenmar\n",
           "Group=quenmar\n", "SupplementaryGroups=lp\n", "NoNewPrivileges=yes\n",
           "ProtectSystem=full\n", "ProtectHome=yes\n", "PrivateTmp=yes\n", "Restart=on-failure\n",
           "WatchdogSec=30s\n",
           "AmbientCapabilities=CAP_NET_BIND_SERVICE\n",
           "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "LogsDirectory=quenmar-print-server\n",
           "StateDirectory=quenmar-print-server\n", "LimitNOFILE=8192\n",
           "WantedBy=multi-user.target\n", "ExecStart=" + program() + "\n"})
    EXPECT_THAT(text, HasSubstr(line));
  EXPECT_THAT(text, Not(HasSubstr("User=root")));
  // The package's unit, but for the program's path.
  std::string packaged = read_file(QUENMAR_BIN_DIR "/../QuenmarDSPrinterService.service");
  const std::string packaged_exec = "ExecStart=/opt/quenmar-print-server/" + std::string(kProgram);
  // replace() throws when given npos as its position, so the path must have been found first.
  ASSERT_NE(packaged.find(packaged_exec), std::string::npos);
  packaged.replace(packaged.find(packaged_exec), packaged_exec.size(), "ExecStart=" + program());
  // The texts must be equal in full, so a change to the unit that the program writes has to be
  // made in the packaged unit as well, and the other way round.
  EXPECT_EQ(text, packaged);
  EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // The runs vary the switches on purpose: "/" or "-" in front, and any mix of upper and lower
  // case. Silent suppresses the success message, while the later runs show that errors are still
  // printed.
  r = run_to_end({program(), "-UnInstall", "/SILENT"}, env, out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(unit));

  // Nothing left to remove: an error naming the service, also when silent.
  r = run_to_end({program(), "/UNINSTALL", "-silent"}, env, out);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("\"QuenmarDSPrinterService\" failed to uninstall"));

  // A unit folder that does not exist.
  const std::string no_folder = dir_.file("no-such-folder");
  const std::vector<std::pair<std::string, const char*>> missing{
      {"QUENMAR_UNIT_DIR", no_folder.c_str()}};
  r = run_to_end({program(), "-INSTALL", "/silent"}, missing, out);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("\"QuenmarDSPrinterService\" failed to install"));
  EXPECT_THAT(r.out, HasSubstr("não encontrado"));
}

TEST_F(ServiceTest, InstallQuotesAProgramPathWithABlank) {
  const fs::path spaced = dir_.path() / "Quenmar Print 100%";
  fs::create_directories(spaced);
  // A hard link gives the same program a real second path, where a symbolic link could be resolved
  // back to the first. Both paths must be on one file system, or the call throws.
  fs::create_hard_link(program(), spaced / kProgram);
  const fs::path units = dir_.path() / "units";
  fs::create_directories(units);
  const Finished r = run_to_end({(spaced / kProgram).string(), "/INSTALL", "/SILENT"},
                                {{"QUENMAR_UNIT_DIR", units.c_str()}}, dir_.file("install.txt"));
  ASSERT_EQ(r.status, 0) << r.out;
  // systemd splits ExecStart at blanks, hence the quotes, and reads "%" as the start of a
  // specifier, hence the doubling: "100%" is written as "100%%".
  EXPECT_THAT(read_file((units / "QuenmarDSPrinterService.service").string()),
              HasSubstr("ExecStart=\"" + dir_.path().string() +
                        "/Quenmar Print 100%%/QuenmarDatasnapPrinterService\"\n"));
}

}  // namespace
