// quenmar-print run for real against servers on 127.0.0.1 that misbehave: a
// server that takes the connection and never answers, one whose queue of
// connections is full, and a status service that names a state this program
// does not know.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct Finished {
  int exit = -1;  // exit code, or 128 + signal; -1: still running after the guard
  std::string out;
};

// Runs quenmar-print with `args` (after the credentials and Porta `porta`).
// A run that outlives `guard` is killed and reported as -1.
Finished quenmar_print(const TempDir& dir, int porta, const std::vector<std::string>& args,
                       std::chrono::seconds guard = 60s) {
  std::vector<std::string> argv = {QUENMAR_BIN_DIR "/quenmar-print",
                                   "--porta",
                                   std::to_string(porta),
                                   "--usuario",
                                   "CAIXA",
                                   "--senha",
                                   "SEGREDO"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out_path = dir.file("quenmar-print.out");
  std::remove(out_path.c_str());
  Finished r;
  const pid_t pid = quenmar::test::spawn(argv, {}, out_path);
  if (pid < 0) return r;
  const auto end = std::chrono::steady_clock::now() + guard;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.out = read_file(out_path);
      return r;
    }
    std::this_thread::sleep_for(20ms);
  }
  r.exit = quenmar::test::exit_code(status);
  r.out = read_file(out_path);
  return r;
}

// A listener on 127.0.0.1:port with the given backlog that never accepts:
// the system completes the handshakes it has room for, and nothing answers.
int silent_listener(int port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Fills the queue of the listener on `port` with connections nobody
// accepts, so the next connection gets no answer to its handshake.
std::vector<int> fill_queue(int port) {
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  return held;
}

// An HTTP server on 127.0.0.1 that answers every request with `body` (200,
// JSON) and closes.
class FixedAnswerServer {
 public:
  explicit FixedAnswerServer(int port, std::string body) : body_(std::move(body)) {
    fd_ = silent_listener(port, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedAnswerServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  void set_body(std::string body) { body_ = std::move(body); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string body = body_;
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  std::string body_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// A print (both methods, both transports) and --status against a server
// that takes the connection and never answers: quenmar-print gives up after
// its answer time-out with its own exit code and a Portuguese reason.
TEST(QuenmarPrint, GivesUpOnAServerThatNeverAnswers) {
  TempDir dir;
  const int porta = quenmar::test::free_porta();
  ASSERT_GT(porta, 0);
  const int http = silent_listener(porta, 64);
  const int tcp = silent_listener(10000 + porta, 64);
  ASSERT_GE(http, 0);
  ASSERT_GE(tcp, 0);
  quenmar::test::write_file(dir.file("recibo.txt"), "Cupom\n");
  struct Row {
    std::vector<std::string> args;
    int port;
  };
  const Row rows[] = {
      {{dir.file("recibo.txt")}, porta},
      {{"--json", dir.file("recibo.txt")}, porta},
      {{"--tcp", dir.file("recibo.txt")}, 10000 + porta},
      {{"--tcp", "--json", dir.file("recibo.txt")}, 10000 + porta},
      {{"--status"}, porta},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"--tempo-resposta", "1"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const Finished r = quenmar_print(dir, porta, args);
    EXPECT_EQ(r.exit, 6) << r.out;
    EXPECT_EQ(r.out,
              "quenmar-print: Tempo esgotado: o servidor não respondeu em 1 s (servidor "
              "127.0.0.1:" +
                  std::to_string(row.port) + ")\n");
  }
  ::close(http);
  ::close(tcp);
}

// A server whose queue of connections is full never completes the
// handshake: the connection time-out ends the wait.
TEST(QuenmarPrint, GivesUpOnAConnectionThatIsNeverTaken) {
  TempDir dir;
  const int porta = quenmar::test::free_porta();
  ASSERT_GT(porta, 0);
  const int http = silent_listener(porta, 0);
  const int tcp = silent_listener(10000 + porta, 0);
  ASSERT_GE(http, 0);
  ASSERT_GE(tcp, 0);
  std::vector<int> held = fill_queue(porta);
  for (int fd : fill_queue(10000 + porta)) held.push_back(fd);
  quenmar::test::write_file(dir.file("recibo.txt"), "Cupom\n");
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{dir.file("recibo.txt")},
        std::vector<std::string>{"--tcp", dir.file("recibo.txt")},
        std::vector<std::string>{"--status"}}) {
    std::vector<std::string> args = {"--tempo-conexao", "1"};
    args.insert(args.end(), mode.begin(), mode.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const Finished r = quenmar_print(dir, porta, args);
    EXPECT_EQ(r.exit, 6) << r.out;
    EXPECT_THAT(
        r.out, HasSubstr("quenmar-print: Tempo esgotado: o servidor não aceitou a conexão em 1 s"));
  }
  for (int fd : held) ::close(fd);
  ::close(http);
  ::close(tcp);
}

// A wait that is no number of seconds is refused as an argument.
TEST(QuenmarPrint, TimeOutOptionsTakeWholeSeconds) {
  TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--tempo-resposta", "0", "--status"},
        std::vector<std::string>{"--tempo-conexao", "dez", "--status"},
        std::vector<std::string>{"--tempo-resposta", "-5", "--status"},
        std::vector<std::string>{"--status", "--tempo-conexao"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Finished r = quenmar_print(dir, 211, args);
    EXPECT_EQ(r.exit, 2) << r.out;
    EXPECT_THAT(r.out, HasSubstr("quenmar-print: --tempo-"));
  }
}

// --status chooses its exit code from the state the server names; a state
// this program does not know is "desconhecido" (5), never one that stops
// jobs (4).
TEST(QuenmarPrint, StatusExitCodeByState) {
  TempDir dir;
  const int porta = quenmar::test::free_porta();
  ASSERT_GT(porta, 0);
  FixedAnswerServer server(porta, "");
  ASSERT_TRUE(server.listening());
  const struct {
    const char* estado;  // the JSON value of "estado"
    int exit;
  } rows[] = {
      {R"("pronta")", 0},
      {R"("pouco papel")", 3},
      {R"("sem papel")", 4},
      {R"("tampa aberta")", 4},
      {R"("com erro")", 4},
      {R"("fora de linha")", 4},
      {R"("desconhecido")", 5},
      {R"("aquecendo")", 5},
      {R"("")", 5},
      {"7", 5},
      {"null", 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.estado);
    server.set_body(R"({"impressora":"tcp://10.0.0.9","modo":"termica","modelo":"EPSON",)"
                    R"("estado":)" +
                    std::string(row.estado) + R"(,"verificar_status":true})");
    const Finished r = quenmar_print(dir, porta, {"--status"});
    EXPECT_EQ(r.exit, row.exit) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Impressora: tcp://10.0.0.9 (térmica, modelo EPSON)\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("quenmar-print:")));
  }
}
