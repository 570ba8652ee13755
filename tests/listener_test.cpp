// The listener both transports share, over real loopback sockets with a line
// echo transport: start opens every port or none; stop from another thread,
// from a network thread and after the io_context stopped; start, stop, start;
// the over-capacity refusal; completions that arrive late; exceptions from
// handlers, completions and the making of a connection; the accept
// back-off when descriptors run out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "server/listener.hpp"
#include "support/ports.hpp"

using namespace quenmar;
using namespace std::chrono_literals;
using ::testing::StartsWith;
namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// What the echo connections share with the test.
struct Hooks {
  std::function<void()> on_stop_line;  // "stop": runs on the network thread
  std::mutex mutex;
  std::vector<std::function<void(std::string)>> jobs;  // "job": the completions handed out
  std::atomic<int> completions_run{0};
};

// Sends every line back. "job" hands a completion to the test, as a print
// hand-off does; when it runs, its text goes to the peer ("throw": it throws).
// "stop" calls the test's hook; "throw" throws from the read handler.
class EchoConnection final : public Connection {
 public:
  EchoConnection(Tcp::socket socket, std::shared_ptr<Hooks> hooks)
      : Connection(socket.get_executor()), socket_(std::move(socket)), hooks_(std::move(hooks)) {}

 private:
  void on_start() override { read(); }

  void on_close() override {
    error_code ignored;
    socket_.close(ignored);
  }

  void read() {
    asio::async_read_until(socket_, asio::dynamic_buffer(input_), '\n',
                           handler([this](error_code ec, std::size_t n) {
                             if (ec) return close();
                             const std::string line = input_.substr(0, n - 1);
                             input_.erase(0, n);
                             if (line == "stop") return hooks_->on_stop_line();
                             if (line == "throw") throw std::runtime_error("eco com defeito");
                             if (line == "job") {
                               auto done = completion([this](std::string text) {
                                 if (text == "throw") throw std::runtime_error("fim com defeito");
                                 ++hooks_->completions_run;
                                 send(text + "\n");
                               });
                               std::lock_guard lock(hooks_->mutex);
                               hooks_->jobs.push_back(std::move(done));
                             } else {
                               send(line + "\n");
                             }
                             read();
                           }));
  }

  // One line at a time: the tests wait for each answer.
  void send(std::string text) {
    auto bytes = std::make_shared<std::string>(std::move(text));
    asio::async_write(socket_, asio::buffer(*bytes),
                      handler([this, bytes](error_code ec, std::size_t) {
                        if (ec) close();
                      }));
  }

  Tcp::socket socket_;
  std::shared_ptr<Hooks> hooks_;
  std::string input_;
};

class EchoTransport final : public Transport {
 public:
  explicit EchoTransport(std::string name = "ECO", std::size_t cap = 100, std::string refusal = {})
      : name_(std::move(name)), cap_(cap), refusal_(std::move(refusal)) {}

  std::string_view name() const override { return name_; }
  std::shared_ptr<Connection> make_connection(Tcp::socket socket) override {
    if (failing_makes > 0) {
      --failing_makes;
      throw std::runtime_error("sem memória para a conexão");
    }
    return std::make_shared<EchoConnection>(std::move(socket), hooks);
  }
  std::size_t max_connections() const override { return cap_; }
  std::string refusal() const override { return refusal_; }

  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  std::atomic<int> failing_makes{0};  // connections whose making throws

 private:
  std::string name_;
  std::size_t cap_;
  std::string refusal_;
};

// An io_context run by `n` threads, as the server container runs it.
struct Loop {
  explicit Loop(int n) { run(n); }
  ~Loop() { stop(); }
  void run(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  void stop() {
    io.stop();
    join();
  }
  // Lets the threads run out of work: every handler queued so far runs.
  void drain() {
    work.reset();
    join();
  }
  void join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A blocking client socket on 127.0.0.1.
class Peer {
 public:
  // `fd`: a socket made earlier, or -1 for a new one.
  explicit Peer(unsigned short port, int fd = -1) {
    fd_ = fd >= 0 ? fd : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~Peer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line without its '\n'; what came when the peer closes or the
  // wait ends first.
  std::string line(std::chrono::milliseconds wait = 10s) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      if (const auto nl = input_.find('\n'); nl != std::string::npos) {
        std::string out = input_.substr(0, nl);
        input_.erase(0, nl + 1);
        return out;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      input_.append(buf, static_cast<std::size_t>(n));
    }
    return std::exchange(input_, {});
  }

  std::string echo(const std::string& text) {
    send(text + "\n");
    return line();
  }

  // The server closed the connection (what it sent before is dropped).
  bool closed_by_server() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::string input_;
};

bool refused(unsigned short port) {
  try {
    Peer p(port);
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

// Polls `condition` for a while; the state it waits for comes from other threads.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

}  // namespace

TEST(Listener, StartOpensEveryPortOrNone) {
  for (const std::size_t blocked : {0, 1}) {
    SCOPED_TRACE("port in use: " + std::to_string(blocked));
    Loop loop(1);
    Listener listener(loop.io);
    const unsigned short ports[2] = {free_port(), free_port()};
    ASSERT_NE(ports[0], ports[1]);
    const std::vector<Listener::Binding> bindings = {
        {std::make_shared<EchoTransport>("ECO"), ports[0]},
        {std::make_shared<EchoTransport>("OUTRO"), ports[1]}};
    const int blocker = test::listen_on(ports[blocked]);
    ASSERT_GE(blocker, 0);
    try {
      listener.start(bindings);
      ADD_FAILURE() << "started with a port in use";
    } catch (const std::system_error& e) {
      EXPECT_THAT(e.what(),
                  StartsWith("Não foi possível abrir a porta " + std::to_string(ports[blocked]) +
                             " (" + (blocked ? "OUTRO" : "ECO") + "): Endereço já em uso"));
    }
    EXPECT_FALSE(listener.started());
    EXPECT_EQ(listener.port(0), 0);
    ::close(blocker);
    EXPECT_TRUE(test::port_free(ports[0]));
    EXPECT_TRUE(test::port_free(ports[1]));

    listener.start(bindings);
    EXPECT_TRUE(listener.started());
    EXPECT_EQ(Peer(ports[0]).echo("um"), "um");
    EXPECT_EQ(Peer(ports[1]).echo("dois"), "dois");
  }
}

TEST(Listener, ExceptionsCloseOnlyTheirConnection) {
  auto echo = std::make_shared<EchoTransport>("ECO", 2);
  Loop loop(1);
  Listener listener(loop.io);
  listener.start({{echo, 0}});
  const unsigned short port = listener.port(0);
  Peer keeper(port);
  ASSERT_EQ(keeper.echo("a"), "a");

  // From a read handler.
  Peer thrower(port);
  thrower.send("throw\n");
  EXPECT_TRUE(thrower.closed_by_server());
  // From a completion, on the connection's strand.
  Peer waiter(port);
  waiter.send("job\n");
  ASSERT_EQ(waiter.echo("ping"), "ping");
  echo->hooks->jobs.at(0)("throw");
  EXPECT_TRUE(waiter.closed_by_server());
  // From the making of a connection: its place under the cap comes back.
  echo->failing_makes = 3;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Peer(port).closed_by_server()) << i;
  Peer after(port);
  EXPECT_EQ(after.echo("b"), "b");
  EXPECT_EQ(keeper.echo("c"), "c");
  EXPECT_EQ(listener.connections(), 2u);
}

TEST(Listener, StopFromAnotherThreadWhileClientsAreConnected) {
  auto echo = std::make_shared<EchoTransport>();
  Loop loop(2);
  Listener listener(loop.io);
  listener.start({{echo, 0}});
  const unsigned short port = listener.port(0);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 5; ++i) {
    peers.push_back(std::make_unique<Peer>(port));
    ASSERT_EQ(peers.back()->echo("oi " + std::to_string(i)), "oi " + std::to_string(i));
  }
  peers[0]->send("job\n");
  ASSERT_EQ(peers[0]->echo("ping"), "ping");  // the job was handed out before
  EXPECT_EQ(listener.connections(), 5u);

  std::thread([&] { listener.stop(); }).join();
  EXPECT_FALSE(listener.started());
  EXPECT_EQ(listener.connections(), 0u);
  EXPECT_EQ(listener.port(0), 0);
  for (auto& p : peers) EXPECT_TRUE(p->closed_by_server());
  EXPECT_TRUE(refused(port));
  EXPECT_TRUE(test::port_free(port));

  // The job ends after its connection: nothing runs, nothing is written.
  echo->hooks->jobs.at(0)("tarde");
  loop.drain();
  EXPECT_EQ(echo->hooks->completions_run, 0);
}

TEST(Listener, StopFromANetworkThread) {
  auto echo = std::make_shared<EchoTransport>();
  Loop loop(1);  // one thread: waiting on it for the connections would never end
  ListenerOptions options;
  options.stop_wait = std::chrono::hours(1);
  Listener listener(loop.io, options);
  std::promise<void> returned;
  echo->hooks->on_stop_line = [&] {
    listener.stop();
    returned.set_value();
  };
  listener.start({{echo, 0}});
  const unsigned short port = listener.port(0);
  Peer other(port);
  ASSERT_EQ(other.echo("oi"), "oi");
  Peer caller(port);
  caller.send("stop\n");
  ASSERT_EQ(returned.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(listener.started());
  EXPECT_TRUE(caller.closed_by_server());
  EXPECT_TRUE(other.closed_by_server());
  EXPECT_TRUE(test::port_free(port));
  EXPECT_TRUE(eventually([&] { return listener.connections() == 0; }));

  listener.start({{echo, 0}});
  EXPECT_EQ(Peer(listener.port(0)).echo("de novo"), "de novo");
}

TEST(Listener, StopAfterTheLoopStopped) {
  auto echo = std::make_shared<EchoTransport>();
  Loop loop(1);
  ListenerOptions options;
  options.stop_wait = std::chrono::hours(1);
  Listener listener(loop.io, options);
  listener.start({{echo, 0}});
  const unsigned short port = listener.port(0);
  Peer peer(port);
  ASSERT_EQ(peer.echo("oi"), "oi");

  loop.stop();
  listener.stop();
  listener.stop();
  EXPECT_FALSE(listener.started());
  EXPECT_TRUE(refused(port));
  EXPECT_TRUE(test::port_free(port));

  // Once the loop runs again, the closing queued on the strands happens, and
  // a new start serves.
  loop.io.restart();
  loop.run(1);
  EXPECT_TRUE(peer.closed_by_server());
  listener.start({{echo, port}});
  EXPECT_EQ(Peer(port).echo("de volta"), "de volta");
}

TEST(Listener, StartStopStartAndIdempotence) {
  auto echo = std::make_shared<EchoTransport>();
  Loop loop(2);
  Listener listener(loop.io);
  const unsigned short port = free_port();
  listener.start({{echo, port}});
  listener.start({{echo, free_port()}});  // started: nothing changes
  EXPECT_EQ(listener.port(0), port);
  Peer first(port);
  ASSERT_EQ(first.echo("oi"), "oi");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    listener.stop();
    listener.stop();
    EXPECT_FALSE(listener.started());
    // At once, on the same port, with the old connections still in TIME_WAIT.
    listener.start({{echo, port}});
    EXPECT_TRUE(listener.started());
    Peer p(port);
    EXPECT_EQ(p.echo("volta " + std::to_string(round)), "volta " + std::to_string(round));
  }
  EXPECT_TRUE(first.closed_by_server());

  std::thread a([&] { listener.stop(); }), b([&] { listener.stop(); });
  a.join();
  b.join();
  EXPECT_FALSE(listener.started());
  EXPECT_TRUE(test::port_free(port));
}

TEST(Listener, ConnectionsBeyondTheCapGetTheRefusalAndDoNotCount) {
  const struct {
    std::size_t max_refusals;
    std::string seen;  // what the refused peer reads
  } rows[] = {{64, "ocupado"}, {0, ""}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.max_refusals);
    auto echo = std::make_shared<EchoTransport>("ECO", 2, "ocupado\n");
    Loop loop(2);
    ListenerOptions options;
    options.max_refusals = r.max_refusals;
    Listener listener(loop.io, options);
    listener.start({{echo, 0}});
    const unsigned short port = listener.port(0);
    auto a = std::make_unique<Peer>(port);
    Peer b(port);
    ASSERT_EQ(a->echo("a"), "a");
    ASSERT_EQ(b.echo("b"), "b");
    Peer third(port);
    third.send("c\n");
    EXPECT_EQ(third.line(), r.seen);
    EXPECT_TRUE(third.closed_by_server());
    EXPECT_EQ(listener.connections(), 2u);
    a.reset();  // a slot frees up
    ASSERT_TRUE(eventually([&] { return listener.connections() == 1; }));
    EXPECT_EQ(Peer(port).echo("d"), "d");
    EXPECT_EQ(b.echo("b de novo"), "b de novo");
  }
}

TEST(Listener, CompletionsRunOnlyWhileTheirConnectionAndTheListenerLive) {
  auto echo = std::make_shared<EchoTransport>();
  auto& jobs = echo->hooks->jobs;
  {
    Loop loop(2);
    auto listener = std::make_unique<Listener>(loop.io);
    listener->start({{echo, 0}});
    const unsigned short port = listener->port(0);
    // From another thread, while the connection lives: runs on its strand.
    Peer open(port);
    open.send("job\n");
    ASSERT_EQ(open.echo("ping"), "ping");
    std::thread([&] { jobs.at(0)("pronto"); }).join();
    EXPECT_EQ(open.line(), "pronto");

    // After the peer went and the connection closed.
    auto gone = std::make_unique<Peer>(port);
    gone->send("job\n");
    ASSERT_EQ(gone->echo("ping"), "ping");
    gone.reset();
    ASSERT_TRUE(eventually([&] { return listener->connections() == 1; }));
    jobs.at(1)("tarde");

    // After the listener went.
    Peer last(port);
    last.send("job\n");
    ASSERT_EQ(last.echo("ping"), "ping");
    listener.reset();
    jobs.at(2)("tarde");
    loop.drain();
    EXPECT_EQ(echo->hooks->completions_run, 1);
  }
  // After the io_context went too: nothing of it is touched.
  jobs.at(2)("tarde");
  EXPECT_EQ(echo->hooks->completions_run, 1);
}

TEST(Listener, AcceptBacksOffWhileDescriptorsRunOut) {
  auto echo = std::make_shared<EchoTransport>();
  Loop loop(1);
  ListenerOptions options;
  options.accept_backoff = 10ms;
  Listener listener(loop.io, options);
  listener.start({{echo, 0}});
  const unsigned short port = listener.port(0);
  Peer before(port);
  ASSERT_EQ(before.echo("antes"), "antes");

  // The client's socket is made first; then no descriptor is left: the
  // lowest free number is the limit.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Peer waiting(port, client);  // the system completes the connection; accepting it fails
  waiting.send("depois\n");
  const std::string while_out = waiting.line(300ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(while_out, "") << "served without a descriptor";
  // Accepting resumes by itself, and the connections already served go on.
  EXPECT_EQ(waiting.line(), "depois");
  EXPECT_EQ(before.echo("ainda"), "ainda");
}
