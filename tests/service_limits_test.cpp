// The running service against hostile clients and a careless host: header
// lines its header container cannot hold, many large requests held open,
// a file-size limit, a small descriptor limit, a missing device node,
// password guessing, and the sessions of clients that outlive the server's.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "client/http_client.hpp"
#include "client/tcp_client.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "protocol/print_value.hpp"
#include "protocol/tcp/filters.hpp"
#include "support/http_test_client.hpp"
#include "support/service_process.hpp"

using namespace quenmar;
using namespace std::chrono_literals;
using quenmar::test::free_porta;
using quenmar::test::raw_exchange;
using quenmar::test::read_file;
using quenmar::test::write_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

constexpr const char* kOk = "Realizada com sucesso.";

// "A", ready for a path segment.
const std::string kA = "QQ%253D%253D";

std::string print_path(const std::string& password = "SEGREDO") {
  return "/datasnap/rest/TServerMethods1/print_texto/CAIXA/" + password + "/" + kA + "/";
}

// A GET that asks the server to close after its answer.
std::string get(const std::string& target, const std::string& headers = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "Connection: close\r\n\r\n";
}

// The value of a header line of a raw answer ("" when missing).
std::string header_of(const std::string& answer, const std::string& name) {
  const auto at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 4;
  return answer.substr(start, answer.find("\r\n", start) - start);
}

class ServiceLimits : public test::ServiceFixture {
 protected:
  // Starts on free ports with thermal printing to `printer`.
  void serve(const test::Limits& limits = {}, const std::string& printer = {},
             const test::Env& env = {}) {
    porta_ = free_porta();
    ASSERT_GT(porta_, 0);
    configure(porta_, printer);
    database_location();
    ASSERT_TRUE(start(env, limits)) << output();
  }
  unsigned short http_port() const { return static_cast<unsigned short>(porta_); }
  unsigned short tcp_port() const { return static_cast<unsigned short>(10000 + porta_); }
  // A small print over a new connection: the server still serves.
  std::string small_print() {
    return http_print("127.0.0.1", http_port(), "CAIXA", "SEGREDO", "ainda aqui", false).text;
  }

  int porta_ = -1;
};

TEST_F(ServiceLimits, HeaderLinesItCannotHoldGet431AndServingGoesOn) {
  serve();
  const struct {
    const char* name;
    std::string line;
    std::string status;
  } rows[] = {
      {"60 KiB value", "X-Grande: " + std::string(60 * 1024, 'a'), "HTTP/1.1 200"},
      {"64 KiB value", "X-Grande: " + std::string(64 * 1024, 'a'), "HTTP/1.1 431"},
      {"1 MiB value", "X-Grande: " + std::string(1024 * 1024, 'a'), "HTTP/1.1 431"},
      {"value near the 4 MiB limit", "X-Grande: " + std::string(4 * 1024 * 1024 - 512, 'a'),
       "HTTP/1.1 431"},
      {"value past the limit", "X-Grande: " + std::string(4 * 1024 * 1024 + 1024, 'a'),
       "HTTP/1.1 431"},
      {"64 KiB name", std::string(64 * 1024, 'N') + ": 1", "HTTP/1.1 431"},
      {"64 KiB Pragma", "Pragma: no-cache, " + std::string(64 * 1024, 'p'), "HTTP/1.1 431"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_THAT(raw_exchange(http_port(), get(print_path(), r.line + "\r\n"), 10000),
                StartsWith(r.status));
    ASSERT_TRUE(running()) << output();
    EXPECT_EQ(small_print(), kOk);
  }
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

// Wrong passwords, or large requests held, over HTTP or TCP.
enum class Transport { http, tcp };

std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::http ? "Http" : "Tcp";
}

class ServiceHeld : public ServiceLimits, public ::testing::WithParamInterface<Transport> {
 protected:
  // A connected socket, past the TCP transport's filter handshake.
  int open_client() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(GetParam() == Transport::http ? http_port() : tcp_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fd;
    if (GetParam() == Transport::tcp) {
      tcp::ClientChannel channel("ChaveDoCliente16");
      const std::string query = tcp::ClientChannel::query();
      ::send(fd, query.data(), query.size(), MSG_NOSIGNAL);
      std::string clear, answer;
      char buf[4096];
      while (answer.empty()) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        channel.receive(std::string_view(buf, static_cast<std::size_t>(n)), clear, answer);
      }
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }
  // 1 MiB of a request that never ends.
  std::string held_request() const {
    if (GetParam() == Transport::http)
      return "GET /datasnap/rest/TServerMethods1/print_texto/CAIXA/SEGREDO/" +
             std::string(1024 * 1024, 'Q');
    // A frame that announces 2 MiB and brings 1 MiB of them.
    return std::string("\x0D\x00\x20\x00\x00", 5) + std::string(1024 * 1024, 'Q');
  }
};

TEST_P(ServiceHeld, LargeRequestsHeldStayWithinTheMemoryBound) {
  // A bound of 32 MiB; 150 clients each send 1 MiB of a request and never
  // finish it.
  write_file((prog_ / "implantacao.ini").string(), "[servidor]\nmemoria_pedidos_mib=32\n");
  test::Env env;
#ifdef __SANITIZE_ADDRESS__
  // Freed blocks would wait in the sanitizer's quarantine, and count.
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string asan = std::string(options ? options : "") + ":quarantine_size_mb=0";
  env.emplace_back("ASAN_OPTIONS", asan.c_str());
#endif
  serve({}, {}, env);
  const long before_kb = test::status_kb(pid_, "VmRSS");
  constexpr int kClients = 150;
  const std::string request = held_request();
  struct Client {
    int fd = -1;
    std::size_t sent = 0;
    bool done = false;
  };
  std::vector<Client> clients(kClients);
  for (auto& c : clients) c.fd = open_client();
  // Every client sends until all is sent or the server has given it up; the
  // deadline only keeps a broken server from hanging the test.
  int refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (int open = kClients; open > 0 && std::chrono::steady_clock::now() < deadline;) {
    std::vector<pollfd> polls;
    for (auto& c : clients)
      if (!c.done) polls.push_back({c.fd, POLLOUT, 0});
    ::poll(polls.data(), polls.size(), 100);
    for (auto& c : clients) {
      if (c.done) continue;
      const ssize_t n =
          ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) c.sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ++refused;  // answered and closed, or reset
        c.done = true;
        --open;
      } else if (c.sent == request.size()) {
        c.done = true;
        --open;
      }
    }
  }
  // Until the server has read what it takes: its memory stops growing.
  long peak_kb = 0;
  for (int stable = 0, i = 0; stable < 40 && i < 2400; ++i) {
    std::this_thread::sleep_for(25ms);
    const long now = test::status_kb(pid_, "VmHWM");
    stable = now == peak_kb ? stable + 1 : 0;
    peak_kb = now;
  }
  // Those that sent it all: closed by the server (after a 503 over HTTP).
  for (auto& c : clients) {
    if (c.sent != request.size()) continue;
    char buf[256];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
        (n > 0 && std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 503", 0) == 0))
      ++refused;
  }
  EXPECT_EQ(small_print(), kOk) << "a small request is served while the large ones are held";
  peak_kb = test::status_kb(pid_, "VmHWM");
  for (auto& c : clients) ::close(c.fd);
  EXPECT_GT(refused, 0);
  // 32 MiB of requests, and room for the program's own growth; without the
  // bound the 150 MiB sent stay in the process.
  EXPECT_LT(peak_kb, before_kb + 32 * 1024 + 48 * 1024) << "before: " << before_kb << " kB";
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceHeld, ::testing::Values(Transport::http, Transport::tcp),
                         transport_name);

TEST_F(ServiceLimits, FileSizeLimitFailsThePrintNotTheService) {
  serve({{RLIMIT_FSIZE, 64 * 1024}});
  const std::string big(200 * 1024, 'x');
  EXPECT_EQ(http_print("127.0.0.1", http_port(), "CAIXA", "SEGREDO", big, true).text,
            "Erro: " + system_message(EFBIG) + " (" + printer_ + ")");
  ASSERT_TRUE(running()) << output();
  EXPECT_EQ(small_print(), kOk);
  EXPECT_EQ(read_file(printer_), "ainda aqui\r\n");
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(ServiceLimits, CapsFitASmallDescriptorLimit) {
  // 256 descriptors, and more clients than that.
  serve({{RLIMIT_NOFILE, 256}});
  EXPECT_THAT(output(), HasSubstr("limite de arquivos abertos do processo (256)"));
  std::vector<int> held;
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(http_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    held.push_back(fd);
  }
  // Until the server has taken (or refused) them all: its descriptors stop
  // changing.
  std::size_t last = 0;
  for (int stable = 0, i = 0; stable < 20 && i < 400; ++i) {
    std::this_thread::sleep_for(25ms);
    const std::size_t now = test::open_descriptors(pid_);
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  EXPECT_LT(last, 256u);
  // The first client was taken: its print opens the device.
  const std::string request = get(print_path());
  ASSERT_EQ(::send(held[0], request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(held[0], buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, EndsWith(R"({"result":["Realizada com sucesso."]})"));
  for (const int fd : held) ::close(fd);
  for (int i = 0; i < 400 && test::open_descriptors(pid_) > 64; ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(running()) << output();
  EXPECT_EQ(small_print(), kOk);
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(ServiceLimits, MissingDeviceNodeIsNeverCreated) {
  const std::string node = "/dev/quenmar-teste-" + std::to_string(::getpid());
  struct Row {
    std::string printer;
    std::string status;
  } rows[] = {
      {node,
       "Erro: Ao abrir dispositivo de impressao.\r" + system_message(ENOENT) + " (" + node + ")"},
      {"/dev/../dev/" + node.substr(5), "Erro: Ao abrir dispositivo de impressao.\r" +
                                            system_message(ENOENT) + " (/dev/../dev/" +
                                            node.substr(5) + ")"},
      {"/dev/null", kOk},
      {printer_, kOk},  // a plain file is still created
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.printer);
    serve({}, r.printer);
    EXPECT_EQ(small_print(), r.status);
    EXPECT_EQ(stop(SIGTERM), 0) << output();
  }
  EXPECT_FALSE(fs::exists(node));
  std::error_code ignored;
  fs::remove(node, ignored);  // what a faulty server would have left
  EXPECT_EQ(read_file(printer_), "ainda aqui\r\n");
}

// Wrong passwords from one client address.
class ServiceGuessing : public ServiceLimits, public ::testing::WithParamInterface<Transport> {
 protected:
  // One wrong password from `from`; the status text or the refusal's message.
  std::string guess(const std::string& from) {
    if (GetParam() == Transport::http) {
      const std::string answer = raw_exchange(http_port(), get(print_path("ERRADA")), 30000, from);
      return answer.substr(answer.find("\r\n\r\n") + 4);
    }
    TcpClientOptions options;
    options.local_address = from;
    try {
      TcpClient client("127.0.0.1", tcp_port(), "CAIXA", "ERRADA", options);
    } catch (const TcpRemoteError& e) {
      return e.what();
    }
    return "accepted";
  }
};

TEST_P(ServiceGuessing, RepeatedFailuresFromOneAddressAreAnsweredLate) {
  serve();
  const std::string refused = GetParam() == Transport::http
                                  ? R"({"result":["Erro: Usu\u00E1rio ou senha inv\u00E1lidos."]})"
                                  : "Remote error: Authentication manager rejected user "
                                    "credentials. This may due to invalid combination of DS "
                                    "user name and password";
  // Five at once, then one a second.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(guess("127.0.0.2"), refused) << i;
  // The ninth waits a second; meanwhile another address prints, and a
  // good print from any address is never held.
  auto ninth = std::async(std::launch::async, [&] { return guess("127.0.0.2"); });
  EXPECT_EQ(small_print(), kOk);
  EXPECT_EQ(raw_exchange(http_port(), get(print_path()), 10000, "127.0.0.3").substr(0, 12),
            "HTTP/1.1 200");
  EXPECT_EQ(ninth.wait_for(0s), std::future_status::timeout) << "the ninth was answered at once";
  EXPECT_EQ(ninth.get(), refused);
  // One line for the burst, naming the address and never the password.
  const std::string log = output();
  const std::size_t first = log.find("127.0.0.2");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("127.0.0.2", first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("ERRADA"), std::string::npos) << log;
  EXPECT_EQ(log.find("SEGREDO"), std::string::npos) << log;
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceGuessing,
                         ::testing::Values(Transport::http, Transport::tcp), transport_name);

// Many wrong passwords at once, over both transports: when each was answered
// and how.
class ServiceGuessingAtOnce : public ServiceLimits {
 protected:
  enum class Answer { refused, busy, printed, other };
  struct Guess {
    std::string from;
    Transport transport;
    std::string password = "ERRADA";
  };
  struct Outcome {
    Answer answer = Answer::other;
    std::chrono::steady_clock::duration after{};  // since all began
    std::string text;
  };

  Outcome attempt(const Guess& g) {
    Outcome o;
    if (g.transport == Transport::http) {
      o.text = raw_exchange(http_port(), get(print_path(g.password)), 60000, g.from);
      if (o.text.ends_with(R"({"result":["Realizada com sucesso."]})"))
        o.answer = Answer::printed;
      else if (o.text.starts_with("HTTP/1.1 200") &&
          o.text.ends_with(R"({"result":["Erro: Usu\u00E1rio ou senha inv\u00E1lidos."]})"))
        o.answer = Answer::refused;
      else if (o.text.starts_with("HTTP/1.1 503"))
        o.answer = Answer::busy;
      return o;
    }
    TcpClientOptions options;
    options.local_address = g.from;
    options.timeout = 60s;
    try {
      TcpClient client("127.0.0.1", tcp_port(), "CAIXA", g.password, options);
      o.text = client.print_texto("CAIXA", g.password, encode_print_value("A"));
      if (o.text == kOk) o.answer = Answer::printed;
    } catch (const TcpRemoteError& e) {
      o.text = e.what();
      o.answer = Answer::refused;
    } catch (const std::exception& e) {
      // Closed unanswered: the check's turn was too far away.
      o.text = e.what();
      if (o.text.starts_with("O servidor TCP encerrou a conexão")) o.answer = Answer::busy;
    }
    return o;
  }

  // Runs every guess at once, each on a thread of its own.
  std::vector<Outcome> all_at_once(const std::vector<Guess>& guesses) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<Outcome>> running;
    for (const auto& g : guesses)
      running.push_back(std::async(std::launch::async, [this, g, start] {
        Outcome o = attempt(g);
        o.after = std::chrono::steady_clock::now() - start;
        return o;
      }));
    // A client that printed before, from its own address, prints at once
    // meanwhile: every guess is still unanswered or waiting when it is done.
    const std::string good = small_print();
    good_while_guessing_ = good == kOk &&
        std::any_of(running.begin(), running.end(),
                    [](auto& f) { return f.wait_for(0s) == std::future_status::timeout; });
    std::vector<Outcome> out;
    for (auto& f : running) out.push_back(f.get());
    return out;
  }

  static std::size_t refused_within(const std::vector<Outcome>& outcomes,
                                    std::chrono::steady_clock::duration t) {
    return std::count_if(outcomes.begin(), outcomes.end(),
                         [t](const Outcome& o) { return o.answer == Answer::refused && o.after <= t; });
  }

  bool good_while_guessing_ = false;
};

// 24 connections from one address, half over each transport: five checks at
// once, then one a second, whatever the number of connections; those whose
// turn would come too late are told the server is busy, unchecked.
TEST_F(ServiceGuessingAtOnce, OneAddressOverBothTransportsIsCheckedOnceASecond) {
  serve();
  ASSERT_EQ(small_print(), kOk);
  std::vector<Guess> guesses;
  for (int i = 0; i < 24; ++i)
    guesses.push_back({"127.0.0.5", i % 2 ? Transport::tcp : Transport::http});
  const auto outcomes = all_at_once(guesses);
  EXPECT_TRUE(good_while_guessing_);
  for (const auto& o : outcomes) EXPECT_NE(o.answer, Answer::other) << o.text;
  // Within 3 s: at most the five, and one for each second begun.
  EXPECT_LE(refused_within(outcomes, 3s), 5u + 4u);
  // Every check the throttle let through within its longest wait (10 s) is answered.
  EXPECT_GE(refused_within(outcomes, 60s), 5u + 8u);
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

// 30 clients with the right password at once, from an address never seen
// before, over both transports: the first checks pass while the others wait
// their turns, and those go at once; all print, none is told "busy".
TEST_F(ServiceGuessingAtOnce, RightPasswordsAtOnceFromANewAddressAllPrint) {
  serve();
  std::vector<Guess> clients;
  for (int i = 0; i < 30; ++i)
    clients.push_back({"127.0.0.6", i % 2 ? Transport::tcp : Transport::http, "SEGREDO"});
  const auto outcomes = all_at_once(clients);
  for (const auto& o : outcomes) EXPECT_EQ(o.answer, Answer::printed) << o.text;
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

// 80 guesses at once from 40 addresses (two each, under the five free per
// address): all addresses together get twenty at once, then four a second.
TEST_F(ServiceGuessingAtOnce, ManyAddressesTogetherAreCheckedAFewTimesASecond) {
  serve();
  ASSERT_EQ(small_print(), kOk);
  std::vector<Guess> guesses;
  for (int a = 1; a <= 40; ++a)
    for (const auto t : {Transport::http, Transport::tcp})
      guesses.push_back({"127.0.1." + std::to_string(a), t});
  const auto outcomes = all_at_once(guesses);
  EXPECT_TRUE(good_while_guessing_);
  for (const auto& o : outcomes) EXPECT_NE(o.answer, Answer::other) << o.text;
  EXPECT_LE(refused_within(outcomes, 3s), 20u + 4u * 4u);
  EXPECT_GE(refused_within(outcomes, 60s), 20u + 4u * 8u);
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(ServiceLimits, StatusRouteCountsWithTheMethodsWrongPasswords) {
  serve();
  const std::string status = get("/quenmar/status", "Authorization: Basic Q0FJWEE6RVJSQURB\r\n");
  // Five refused status queries from one address, then three refused prints
  // (a second apart): one tally.
  for (int i = 0; i < 5; ++i)
    ASSERT_THAT(raw_exchange(http_port(), status, 30000, "127.0.0.2"), StartsWith("HTTP/1.1 401"))
        << i;
  for (int i = 0; i < 3; ++i)
    ASSERT_THAT(raw_exchange(http_port(), get(print_path("ERRADA")), 30000, "127.0.0.2"),
                StartsWith("HTTP/1.1 200"))
        << i;
  // The ninth, a status query, waits its second (a load only makes it longer).
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(raw_exchange(http_port(), status, 30000, "127.0.0.2"), StartsWith("HTTP/1.1 401"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(ServiceLimits, SessionIdOnASecondPragmaLineIsRead) {
  serve();
  const std::string first = raw_exchange(http_port(), get(print_path()));
  const std::string pragma = header_of(first, "Pragma");
  const std::string id = pragma.substr(10, pragma.find(',') - 10);
  ASSERT_FALSE(id.empty()) << first;
  const std::string again = raw_exchange(
      http_port(), get(print_path(), "Pragma: no-cache\r\nPragma: dssession=" + id + "\r\n"));
  EXPECT_THAT(again, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(header_of(again, "Pragma"), "dssession=" + id + ",dssessionexpires=1200000");
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(ServiceLimits, UnknownSessionIdPrints) {
  // An id from before a restart of the server, as a client keeps it.
  serve();
  const std::string answer =
      raw_exchange(http_port(), get(print_path(), "Pragma: dssession=962936.585703.822312\r\n"));
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, EndsWith(R"({"result":["Realizada com sucesso."]})"));
  EXPECT_EQ(header_of(answer, "Pragma"), "dssession=962936.585703.822312,dssessionexpires=1200000");
  EXPECT_EQ(read_file(printer_), "A\r\n");
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

}  // namespace
