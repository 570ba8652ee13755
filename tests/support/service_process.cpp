/*
 * Runs the service program as a child process and observes it from outside. The fixture prepares a
 * folder with the program, writes its configuration through a tool, spawns it with an adjusted
 * environment and waits for the readiness datagram on a socket of its own. Helpers read the
 * child's sockets, descriptors and memory figures from /proc. The fixture's pid_ ties the steps
 * together: start sets it, an observed exit in start or stop resets it to -1, and TearDown kills
 * and reaps what is left.
 */
#include "support/service_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quenmar::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = "QuenmarDatasnapPrinterService";
constexpr auto kTimeout = std::chrono::seconds(20);

}  // namespace

// Follows the shell's convention: a normal exit gives its own code, and a death by signal 9 gives
// 128 + 9 = 137.
int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts args[0] with the current environment changed by env: an entry replaces the inherited
// variable of that name, and one with a null value removes it. The caller gets the pid, or -1 when
// fork fails, and must reap the child. Failures in the child show as exit codes: 126 for the
// output file, 125 for a limit, 127 for the exec.
pid_t spawn(const std::vector<std::string>& args, const Env& env, const std::string& out_path,
            const Limits& limits) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    bool replaced = false;
    // The "=" in the prefix keeps a name from matching a longer one: "HOME=" does not match
    // "HOME_DIR=x".
    for (const auto& [name, value] : env) replaced |= var.rfind(name + "=", 0) == 0;
    if (!replaced) vars.push_back(var);
  }
  for (const auto& [name, value] : env)
    if (value) vars.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  // These pointers lead into the strings of vars, so vars must not change from here on.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Everything is made before fork: the child only calls what is safe
  // between fork and exec.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Appending keeps the output of earlier runs and lets stdout and stderr share the file without
  // overwriting each other.
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) ::_exit(126);
  ::dup2(out, 1);
  ::dup2(out, 2);
  // A blocked signal mask and ignored signals survive exec, so both are reset; otherwise the child
  // might never react to a SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGXFSZ}) ::signal(s, SIG_DFL);
  for (const auto& [resource, value] : limits) {
    // Soft and hard limit are equal, so an unprivileged child cannot raise it again.
    const rlimit lim{value, value};
    if (::setrlimit(resource, &lim) != 0) ::_exit(125);
  }
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// Binds to a name in Linux's abstract namespace, which leaves no file behind. The process id and a
// counter keep the names of parallel and successive tests apart.
NotifySocket::NotifySocket() {
  static std::atomic<int> counter{0};
  name_ = "@quenmar-service-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The "@" stands for the leading zero byte of an abstract name, already there from the zeroed
  // structure. The length counts exactly the name's bytes, because in this namespace trailing
  // zeros would be part of the name.
  std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) ADD_FAILURE() << "bind";
}

NotifySocket::~NotifySocket() {
  ::close(fd_);
}

// Returns one datagram, or an empty string when none came in time.
std::string NotifySocket::next(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return {};
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Matches the socket inodes among the process's descriptors with the kernel's TCP tables. Those
// tables list sockets of other processes too, hence the inode check.
std::set<int> listening_ports(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    // "socket:[12345]" has 14 characters; 8 go before the number and one after, so 5 are taken.
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // State 0A is listening. The port is hexadecimal after the last colon: "0100007F:1F90" gives
      // 8080.
      if (state == "0A" && inodes.count(inode))
        ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // strtol skips the blanks after the colon and stops at the unit, so "VmRSS:   1234 kB" gives
  // 1234. A field that is not found gives -1.
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

void ServiceFixture::SetUp() {
  fs::create_directories(prog_);
  fs::create_directories(errors_);
  // The program looks for servidor.cfg and the page module in its own
  // folder: a link (or copy) of the built files in the test's folder.
  for (const char* f : {kProgram, "libquenmar_page.so"}) {
    const fs::path from = fs::path(QUENMAR_BIN_DIR) / f;
    std::error_code ec;
    fs::create_hard_link(from, prog_ / f, ec);
    // Hard links cannot cross file systems, so a copy takes over when linking fails.
    if (ec) fs::copy_file(from, prog_ / f);
  }
}

void ServiceFixture::TearDown() {
  // SIGKILL cannot be caught, so the wait ends even for a hung service, and no zombie remains.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ServiceFixture::program() const {
  return (prog_ / kProgram).string();
}

std::string ServiceFixture::error_file(int step) const {
  return (errors_ / ("teste" + std::to_string(step) + "_err.txt")).string();
}

void ServiceFixture::configure(int porta, const std::string& printer) {
  // The command goes through the shell; the folder and the printer stand in single quotes, so
  // neither may contain one.
  const std::string cmd = std::string(QUENMAR_BIN_DIR) + "/quenmar-config --dir '" +
                          prog_.string() + "' set Porta=" + std::to_string(porta) +
                          " Usuario=caixa Senha=segredo op_impr=1 vimpressora='" +
                          (printer.empty() ? printer_ : printer) +
                          "' vtipo_impressora=EPSON condensa=N corta=N >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

void ServiceFixture::database_location() {
  write_file((prog_ / "SYS_INFO.INI").string(), "DATABASE_PATH=/srv/dados/BASE.FDB\r\n");
}

// True once the service reports READY=1. False when the spawn fails, the process exits first (its
// code is kept in exited_status_) or the time runs out; in that last case pid_ stays set and
// TearDown ends the process.
bool ServiceFixture::start(const Env& extra, const Limits& limits) {
  // Bound before the spawn, so the service finds its socket from the first moment.
  notify_ = std::make_unique<NotifySocket>();
  Env env{{"QUENMAR_ERROR_DIR", errors_.c_str()},
          {"NOTIFY_SOCKET", notify_->name().c_str()},
          {"JOURNAL_STREAM", nullptr},
          {"LOGS_DIRECTORY", nullptr},
          // The journal in the test's folder, never the machine's.
          {"STATE_DIRECTORY", state_.c_str()}};
  // A later entry for the same name wins.
  for (const auto& e : extra) {
    std::erase_if(env, [&](const auto& x) { return x.first == e.first; });
    env.push_back(e);
  }
  pid_ = spawn({program()}, env, out_, limits);
  if (pid_ < 0) return false;
  const auto end = std::chrono::steady_clock::now() + kTimeout;
  while (std::chrono::steady_clock::now() < end) {
    const std::string message = notify_->next(50);
    if (message.rfind("READY=1", 0) == 0) {
      ready_ = message;
      return true;
    }
    // Other messages are passed over, and the queue is emptied before the exit check, so a READY
    // already waiting behind them is still seen.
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

bool ServiceFixture::running() const {
  return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

// Sends sig and polls until the process is reaped, returning its exit code. After kTimeout it
// returns -1 and keeps pid_, which leaves the kill to TearDown.
int ServiceFixture::stop(int sig) {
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

std::string ServiceFixture::output() const {
  return read_file(out_);
}

}  // namespace quenmar::test
