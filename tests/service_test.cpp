// The service program end to end: the built QuenmarDatasnapPrinterService run
// from a temporary folder (it reads servidor.cfg beside itself), its error
// files moved by QUENMAR_ERROR_DIR and its readiness read from a notify socket.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/text.hpp"
#include "server/http/http_client.hpp"
#include "server/print_value.hpp"
#include "server/tcp/tcp_client.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

using namespace quenmar;
using namespace std::chrono_literals;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using quenmar::test::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "QuenmarDatasnapPrinterService";
constexpr auto kTimeout = 20s;

struct Finished {
  int status = -1;  // exit code, or 128 + signal
  std::string out;  // standard output and error together
};

int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts `argv` with `env` added to this process's environment (a value of
// nullptr removes the name), output to `out_path`, default signal handling.
pid_t spawn(const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, const char*>>& env,
            const std::string& out_path) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    bool replaced = false;
    for (const auto& [name, value] : env) replaced |= var.rfind(name + "=", 0) == 0;
    if (!replaced) vars.push_back(var);
  }
  for (const auto& [name, value] : env)
    if (value) vars.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Runs the program to its end (INSTALL and UNINSTALL).
Finished run_to_end(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, const char*>>& env,
                    const std::string& out_path) {
  std::remove(out_path.c_str());
  Finished r;
  const pid_t pid = spawn(args, env, out_path);
  if (pid < 0) return r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = exit_code(status);
  r.out = read_file(out_path);
  return r;
}

// A datagram socket for sd_notify-style messages, in the abstract namespace.
class NotifySocket {
 public:
  NotifySocket() {
    static std::atomic<int> counter{0};
    name_ = "@quenmar-service-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) ADD_FAILURE() << "bind";
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& name() const { return name_; }
  // The next message, or "" after `timeout_ms`.
  std::string next(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return {};
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// The TCP ports the process listens on: its socket inodes in /proc/net/tcp*.
std::set<int> listening_ports(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode))
        ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// A listener on 0.0.0.0:port (address reuse on, as the server's), or -1.
int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A Porta whose HTTP port and TCP port ("1" + Porta) are both free now.
int free_porta() {
  static int next = 2000 + static_cast<int>(::getpid() % 3000);
  for (int tries = 0; tries < 500; ++tries) {
    const int p = 2000 + (next++ - 2000) % 4500;
    const int a = listen_on(p), b = listen_on(10000 + p);
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
    if (a >= 0 && b >= 0) return p;
  }
  return -1;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(prog_);
    fs::create_directories(errors_);
    // The program looks for servidor.cfg and the page module in its own
    // folder: a link (or copy) of the built files in the test's folder.
    for (const char* f : {kProgram, "libquenmar_page.so"}) {
      const fs::path from = fs::path(QUENMAR_BIN_DIR) / f;
      std::error_code ec;
      fs::create_hard_link(from, prog_ / f, ec);
      if (ec) fs::copy_file(from, prog_ / f);
    }
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string program() const { return (prog_ / kProgram).string(); }
  std::string error_file(int step) const {
    return (errors_ / ("teste" + std::to_string(step) + "_err.txt")).string();
  }

  // Writes servidor.cfg with quenmar-config, thermal printing to a file.
  void configure(int porta) {
    const std::string cmd = std::string(QUENMAR_BIN_DIR) + "/quenmar-config --dir '" +
                            prog_.string() + "' set Porta=" + std::to_string(porta) +
                            " Usuario=caixa Senha=segredo op_impr=1 vimpressora='" + printer_ +
                            "' vtipo_impressora=EPSON condensa=N corta=N >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // A host-system file naming a database file, so step 3 succeeds.
  void database_location() {
    write_file((prog_ / "SYS_INFO.INI").string(), "DATABASE_PATH=/srv/dados/BASE.FDB\r\n");
  }

  // Starts the service; true once it said READY=1.
  bool start() {
    notify_ = std::make_unique<NotifySocket>();
    pid_ = spawn({program()},
                 {{"QUENMAR_ERROR_DIR", errors_.c_str()},
                  {"NOTIFY_SOCKET", notify_->name().c_str()},
                  {"JOURNAL_STREAM", nullptr}},
                 out_);
    if (pid_ < 0) return false;
    const auto end = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < end) {
      const std::string message = notify_->next(50);
      if (message.rfind("READY=1", 0) == 0) return true;
      if (!message.empty()) continue;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_status_ = exit_code(status);
        pid_ = -1;
        return false;
      }
    }
    return false;
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Sends `sig` and returns the exit code (-1 when it did not end in time).
  int stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    const auto end = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return exit_code(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  std::string output() const { return read_file(out_); }

  TempDir dir_;
  fs::path prog_ = dir_.path() / "prog";
  fs::path errors_ = dir_.path() / "errors";
  std::string printer_ = dir_.file("impressora.txt");
  std::string out_ = dir_.file("output.txt");
  std::unique_ptr<NotifySocket> notify_;
  pid_t pid_ = -1;
  int exited_status_ = -1;
};

TEST_F(ServiceTest, ValidConfigurationOpensBothPortsAndPrints) {
  const int porta = free_porta();
  ASSERT_GT(porta, 0);
  configure(porta);
  database_location();
  ASSERT_TRUE(start()) << output();

  EXPECT_EQ(listening_ports(pid_), (std::set<int>{porta, 10000 + porta}));
  for (int step = 1; step <= 4; ++step) EXPECT_FALSE(fs::exists(error_file(step))) << step;

  const auto http = http_print("127.0.0.1", static_cast<unsigned short>(porta), "CAIXA", "SEGREDO",
                               "Olá\nlinha 2", false);
  EXPECT_EQ(http.text, "Realizada com sucesso.");
  EXPECT_EQ(read_file(printer_), "Ol\xE1\r\nlinha 2\r\n");

  TcpClient tcp("127.0.0.1", static_cast<unsigned short>(10000 + porta), "CAIXA", "SEGREDO");
  EXPECT_EQ(tcp.print_texto("CAIXA", "SEGREDO", encode_print_value("Pelo TCP: ação")),
            "Realizada com sucesso.");
  tcp.close();
  EXPECT_EQ(read_file(printer_), "Pelo TCP: a\xE7\xE3o\r\n");

  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(ServiceTest, MissingSettingsWritesFileTwoAndKeepsRunningWithoutPorts) {
  database_location();
  ASSERT_TRUE(start()) << output();

  const std::string text = read_file(error_file(2));
  EXPECT_THAT(text, HasSubstr(to_cp1252("Arquivo de configuração não encontrado")));
  EXPECT_THAT(text, HasSubstr("servidor.cfg"));
  // One line, ended by CR LF, in CP1252.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_EQ(text.find_first_of("\r\n"), text.size() - 2);
  for (int step : {1, 3, 4}) EXPECT_FALSE(fs::exists(error_file(step))) << step;

  EXPECT_TRUE(listening_ports(pid_).empty());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(running());
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(ServiceTest, HeldTcpPortWritesFileFourAndKeepsRunning) {
  const int porta = free_porta();
  ASSERT_GT(porta, 0);
  configure(porta);
  database_location();
  const int held = listen_on(10000 + porta);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(start()) << output();
  ::close(held);

  const std::string text = read_file(error_file(4));
  EXPECT_THAT(text, HasSubstr(std::to_string(10000 + porta)));
  EXPECT_THAT(text, HasSubstr("TCP"));
  EXPECT_EQ(text.find_first_of("\r\n"), text.size() - 2);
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
  ASSERT_LT(second.size(), first.size());
  EXPECT_THAT(second, HasSubstr(std::to_string(10000 + porta)));
  EXPECT_EQ(second.find_first_of("\r\n"), second.size() - 2);
}

TEST_F(ServiceTest, StopSignalsEndTheProcessCleanly) {
  for (const int sig : {SIGTERM, SIGINT}) {
    ASSERT_TRUE(start()) << output();
    EXPECT_EQ(stop(sig), 0) << strsignal(sig) << "\n" << output();
  }
}

// What stands at error file 2's path before a start without servidor.cfg.
enum class Planted { symlink, fifo, folder };

class ServiceErrorFileTest : public ServiceTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(ServiceErrorFileTest, UnwritableFileIsLoggedWithoutFollowingItAndTheStartGoesOn) {
  const std::string victim = dir_.file("victim.txt");
  write_file(victim, "untouched");
  const std::string path = error_file(2);
  switch (GetParam()) {
    case Planted::symlink:
      fs::create_symlink(victim, path);
      break;
    case Planted::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Planted::folder:
      fs::create_directory(path);
      break;
  }
  // No servidor.cfg (step 2 fails) and no SYS_INFO.INI: step 3 runs after
  // the unwritable file 2 and writes its own file.
  ASSERT_TRUE(start());
  EXPECT_THAT(output(), HasSubstr("Não foi possível gravar " + path));
  EXPECT_THAT(output(), HasSubstr("erro da etapa 2: Arquivo de configuração não encontrado"));
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_TRUE(fs::exists(error_file(3)));
}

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

TEST_F(ServiceTest, InstallAndUninstallWriteAndRemoveTheUnit) {
  const fs::path units = dir_.path() / "units";
  fs::create_directories(units);
  const std::string unit = (units / "QuenmarDSPrinterService.service").string();
  const std::vector<std::pair<std::string, const char*>> env{{"QUENMAR_UNIT_DIR", units.c_str()}};
  const std::string out = dir_.file("install.txt");

  Finished r = run_to_end({program(), "/install"}, env, out);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, StartsWith("Service installed successfully\n"));
  const std::string text = read_file(unit);
  for (const std::string& line : std::vector<std::string>{
           "Description=QuenmarDSPrinterService\n", "Type=notify\n", "User=root\n",
           "WantedBy=multi-user.target\n", "ExecStart=" + program() + "\n"})
    EXPECT_THAT(text, HasSubstr(line));
  EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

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
  fs::create_hard_link(program(), spaced / kProgram);
  const fs::path units = dir_.path() / "units";
  fs::create_directories(units);
  const Finished r = run_to_end({(spaced / kProgram).string(), "/INSTALL", "/SILENT"},
                                {{"QUENMAR_UNIT_DIR", units.c_str()}}, dir_.file("install.txt"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(read_file((units / "QuenmarDSPrinterService.service").string()),
              HasSubstr("ExecStart=\"" + dir_.path().string() +
                        "/Quenmar Print 100%%/QuenmarDatasnapPrinterService\"\n"));
}

}  // namespace
