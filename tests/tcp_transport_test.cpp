// The TCP transport over real loopback sockets: the worked session byte for
// byte, the client library (more_blob, large JSON, credentials), many clients
// on one printer, hostile peers, limits, close and reopen.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <thread>

#include "client/tcp_client.hpp"
#include "printing/print_engine.hpp"
#include "protocol/print_value.hpp"
#include "protocol/tcp/filters.hpp"
#include "server/listener.hpp"
#include "server/tcp/tcp_transport.hpp"
#include "support/fifo_printer.hpp"
#include "support/hex.hpp"
#include "support/settings_support.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using namespace std::chrono_literals;
using quenmar::test::from_hex;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using ::testing::HasSubstr;

namespace {

// The framed messages in the fixture were made with these two keys, so changing either one makes
// every byte comparison against them fail.
constexpr const char* kServerKey = "0123456789abcdef";
constexpr const char* kClientKey = "ABCDEFGHIJKLMNOP";
constexpr const char* kSuccess = "Realizada com sucesso.";

// The worked session's framed messages (client key ABCDEFGHIJKLMNOP, server
// key 0123456789abcdef) and clear texts, by label.
struct Fixture {
  // framed holds wire bytes, header and filters included; clear holds the same message before
  // encoding, for tests that alter or join messages.
  std::map<std::string, std::string> framed, clear;
};

const Fixture& session_fixture() {
  // The initialiser of a static local runs once, so the file is parsed on first use and the tests
  // share one read-only copy.
  static const Fixture fixture = [] {
    Fixture f;
    std::ifstream in(QUENMAR_FIXTURES_DIR "/tcp/worked_session.txt");
    std::string line, label;
    while (std::getline(in, line)) {
      if (line.rfind("### ", 0) == 0) {
        // The label is the word after the marker: "### M1 ..." gives "M1". It applies to the lines
        // that follow until the next marker.
        label = line.substr(4, line.find(' ', 4) - 4);
      } else if (line.rfind("framed: ", 0) == 0) {
        f.framed[label] = from_hex(line.substr(8));
      } else if (line.size() > 6 && line[4] == ' ' && line[5] == ' ' && !label.empty()) {
        // A dump row is a 4-character offset, two spaces, then up to 16 bytes of 3 columns each,
        // hence 48. Rows under one label are appended in file order, so a long message builds up
        // line by line.
        std::string hex;
        for (char c : line.substr(6, 48))
          if (c != ' ') hex += c;
        f.clear[label] += from_hex(hex);
      }
    }
    return f;
  }();
  return fixture;
}

std::string framed(const std::string& label) {
  // at() throws std::out_of_range for an unknown label, so a mistyped label or an unread fixture
  // file fails the test instead of comparing empty strings.
  return session_fixture().framed.at(label);
}

// The stock client's filters for the server's [PC1, ZLibCompression].
tcp::FilterChain client_chain() {
  tcp::FilterChain chain;
  for (const auto kind : {tcp::FilterKind::zlib, tcp::FilterKind::pc1}) {
    tcp::FilterChain::Filter f{kind};
    // The keys are seen from the client's side: own is the client's key and peer the server's.
    // Swapping them would encode frames with the wrong key.
    f.own = tcp::pc1_key(std::string_view(kClientKey));
    f.peer = tcp::pc1_key(std::string_view(kServerKey));
    chain.filters.push_back(f);
  }
  return chain;
}

std::string client_frame(const std::string& clear) {
  // Each call builds a new chain, so no filter state carries over from one frame to the next. That
  // lets tests mix these frames freely with ones from the fixture.
  return tcp::frame(client_chain().encode(clear));
}

// A bare socket that sends and reads exactly the bytes a test gives.
class RawPeer {
 public:
  explicit RawPeer(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect failed");
  }
  ~RawPeer() { ::close(fd_); }

  // False when the server closed meanwhile.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would end the whole test program. A call may also take only part of the bytes, hence the
      // loop.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Exactly n bytes, or what arrived before the time-out or the end.
  std::string read(std::size_t n, int timeout_ms = 10000) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting in 50 ms slices lets the loop check the deadline again, so a silent server cannot
      // block the test for much longer than the time-out.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      // The cap of n minus what was already read leaves the bytes of a following reply in the
      // socket for the next read.
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  // Waits for the server to close the connection (unread data is dropped).
  bool closed_by_server(int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      // 0 is an orderly end and a negative result an error such as a reset; both count as closed.
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

  // The filter query, the server's JSON, and our filter JSON (not waited on).
  void handshake() {
    send(std::string(5, '\x05'));
    const std::string header = read(5);
    // A failed ASSERT here returns from this helper only; the calling test carries on with its
    // next statement.
    ASSERT_EQ(header.size(), 5u);
    // The length is big-endian and only its low two bytes are read, which is enough for a JSON
    // under 64 KiB. For 0d 00 00 02 a4 it is 0x02 << 8 | 0xa4 = 676.
    const std::size_t n =
        static_cast<unsigned char>(header[3]) << 8 | static_cast<unsigned char>(header[4]);
    ASSERT_EQ(read(n).size(), n);
    // The filter JSON is framed but not passed through client_chain(): it travels in clear, and
    // encoding begins with the message after it.
    send(tcp::frame(
        tcp::filter_json({tcp::FilterKind::zlib, tcp::FilterKind::pc1}, kClientKey, 1024)));
  }

  // Sends a request and checks the reply's exact bytes.
  void exchange(const std::string& request, const std::string& expected_reply) {
    ASSERT_TRUE(send(request));
    // Exactly the expected number of bytes is read. A reply that is too long leaves its tail for
    // the next read, which then mismatches; one that is too short costs the full time-out before
    // it fails.
    EXPECT_EQ(read(expected_reply.size()), expected_reply);
  }

 private:
  int fd_ = -1;
};

TcpTransportOptions quick_options() {
  TcpTransportOptions o;
  // Short enough that stalled peers are closed well within closed_by_server's 5 s, and that a 1 s
  // pause clearly exceeds it.
  o.stall_timeout = 300ms;
  o.refusal_grace = 300ms;
  return o;
}

// A transport served by a listener on a free port, printing raw to `device`
// (a file by default), run by two io threads as the server container runs it.
struct Server {
  explicit Server(std::string device = {}, TcpTransportOptions options = quick_options()) {
    printer = device.empty() ? dir.file("impressora.txt") : device;
    store.publish(test::raw_settings(printer));
    engine = std::make_unique<PrintEngine>(nullptr);
    transport = std::make_shared<TcpTransport>(ServerContext{store, *engine}, kServerKey, options);
    listener = std::make_unique<Listener>(io);
    // Port 0 asks the system for a free port. The argument of port(0) below is not a port but the
    // index of the entry in this list.
    listener->start({{transport, 0}});
    port = listener->port(0);
    // The threads start last, when the listener and the port are already set. The work guard keeps
    // run() from returning while no handler is pending.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Server() {
    // The listener goes first, while the io threads can still run its handlers. stop() then makes
    // run() return even with work queued, and the joins must come before the members are
    // destroyed, since destroying a joinable std::thread ends the program.
    listener.reset();
    engine.reset();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  TcpClient client(std::string user = "USER", std::string password = "PASS",
                   TcpClientOptions options = {}) {
    // Replaces whatever time-out the caller put in the options.
    options.timeout = 30s;
    return TcpClient("127.0.0.1", port, user, password, options);
  }

  bool wait_for_connections(std::size_t n) {
    // Polls for up to 200 x 10 ms = 2 s, because the server drops a connection on its own threads,
    // possibly after the peer has already seen the close.
    for (int i = 0; i < 200; ++i) {
      if (listener->connections() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Members are destroyed in reverse order, so the directory holding the printer file outlives
  // everything that might write to it.
  TempDir dir;
  SettingsStore store;
  std::string printer;
  boost::asio::io_context io;
  // Built from io, so it has to be declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::unique_ptr<PrintEngine> engine;
  std::shared_ptr<TcpTransport> transport;
  std::unique_ptr<Listener> listener;
  std::vector<std::thread> threads;
  unsigned short port = 0;
};

}  // namespace

TEST(TcpTransport, WorkedSessionByteForByte) {
  for (const bool glued : {false, true}) {
    SCOPED_TRACE(glued ? "older client: reader_close glued to the prepare"
                       : "newer client: reader_close alone");
    Server server;
    RawPeer peer(server.port);
    // The opening is written out instead of calling handshake(), because here the server's header
    // and JSON are themselves checked.
    peer.send(std::string(5, '\x05'));
    const std::string header = peer.read(5);
    EXPECT_EQ(header, from_hex("0d000002a4"));
    const std::string json = peer.read(0x2a4);
    EXPECT_THAT(json,
                HasSubstr(R"("Key":"0123456789abcdef","CODE":"9EEE0E51CEB62108FB89ECF7D18BB975)"));
    // The client sends its filter JSON and the connect without waiting.
    peer.send(tcp::frame(tcp::filter_json({tcp::FilterKind::zlib, tcp::FilterKind::pc1}, kClientKey,
                                          1024)) +
              framed("M1"));
    // R1 is the first thing to arrive after the server's JSON, so the client's filter JSON gets no
    // reply of its own.
    EXPECT_EQ(peer.read(framed("R1").size()), framed("R1"));
    peer.exchange(framed("M2"), framed("R2"));
    const auto& clear = session_fixture().clear;
    // Both forms must draw R4 alone, as M3 has no reply. Glued, the two clear texts are joined and
    // encoded as one frame; otherwise two separately encoded frames go out in one send.
    if (glued)
      peer.exchange(client_frame(clear.at("M3") + clear.at("M4")), framed("R4"));
    else
      peer.exchange(framed("M3") + framed("M4"), framed("R4"));
    peer.exchange(framed("M5"), framed("R5"));
    EXPECT_EQ(read_file(server.printer), "A\r\n");
    // The second print writes the same text, so without removing the file the later check would
    // pass even if nothing had been printed.
    std::remove(server.printer.c_str());
    peer.exchange(framed("M6"), framed("R6"));
    peer.exchange(framed("M7"), framed("R7"));
    EXPECT_EQ(read_file(server.printer), "A\r\n");
    peer.send(framed("M8") + framed("M9") + framed("M10"));
    EXPECT_TRUE(peer.closed_by_server());
    EXPECT_TRUE(server.wait_for_connections(0));
  }
}

TEST(TcpTransport, RefusedCredentialsGetTheErrorReplyThenTheEnd) {
  Server server;
  RawPeer peer(server.port);
  peer.handshake();
  // A copy, so the shared fixture stays as it is. The quotes are part of the search so that only
  // the whole value matches; if it were missing, replace() would throw.
  auto m1 = session_fixture().clear.at("M1");
  m1.replace(m1.find("\"PASS\""), 6, "\"pass\"");
  peer.exchange(client_frame(m1), framed("E1"));
  EXPECT_TRUE(peer.closed_by_server(2000));
  EXPECT_TRUE(server.wait_for_connections(0));

  const struct {
    // The rows vary letter case, length and user name, so a comparison that ignores case or
    // accepts a prefix would let one of them in.
    const char *user, *password;
  } refused[] = {{"user", "PASS"}, {"USER", "pass"}, {"USER", "PAS"}, {"OUTRO", "PASS"}, {"", ""}};
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.user) + "/" + r.password);
    try {
      // The login takes place while the client is being made, so a refusal is thrown here, before
      // any call.
      server.client(r.user, r.password);
      ADD_FAILURE() << "accepted";
    } catch (const TcpRemoteError& e) {
      EXPECT_STREQ(e.what(),
                   "Remote error: Authentication manager rejected user credentials. This "
                   "may due to invalid combination of DS user name and password");
      EXPECT_EQ(e.code(), 0);
      EXPECT_EQ(e.name(), "TDBXError");
    }
  }
  // The refusals must leave the server able to serve a valid client.
  EXPECT_EQ(server.client().print_texto("USER", "PASS", encode_print_value("ok")), kSuccess);
}

TEST(TcpTransport, ErrorReplyThenAnotherCallOnTheSameConnection) {
  Server server;
  RawPeer peer(server.port);
  peer.handshake();
  peer.exchange(framed("M1"), framed("R1"));
  peer.exchange(framed("M2"), framed("R2"));
  // M3 has no reply, so it is sent without reading; exchange() would have nothing to wait for.
  peer.send(framed("M3"));
  const std::string bad_prepare =
      R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod","TServerMethods1.nao_existe"]})";
  // It is fed the same query and filter JSON that handshake() sends, so it settles on the same
  // keys and filters and its frames can be compared byte for byte. What receive() hands back is
  // not needed.
  tcp::ServerChannel reference(kServerKey);  // frames replies as the server does
  std::string ignored_clear, ignored_reply;
  reference.receive(std::string(5, '\x05') +
                        tcp::frame(tcp::filter_json({tcp::FilterKind::zlib, tcp::FilterKind::pc1},
                                                    kClientKey, 1024)),
                    ignored_clear, ignored_reply);
  // One closing brace: a second one would break the stock client's next read.
  peer.exchange(client_frame(bad_prepare),
                reference.frame(
                    R"({"error":{"name":"TDBXError","code":105,"message":"Remote error: )"
                    R"(TServerMethods1.nao_existe method not found in the server method list"})"));
  peer.exchange(framed("M4"), framed("R4"));  // the failed prepare took no handle
  peer.exchange(framed("M5"), framed("R5"));
  // And through the client library, whose reader stops at the inner brace.
  auto client = server.client();
  EXPECT_EQ(client.print_texto("USER", "PASS", encode_print_value("um")), kSuccess);
  // The connection was opened with valid credentials; the wrong password is in the call itself and
  // comes back as result text, not as an exception.
  EXPECT_THAT(client.print_texto("USER", "errada", encode_print_value("dois")),
              ::testing::StartsWith("Erro: "));
  EXPECT_EQ(client.print_texto("USER", "PASS", encode_print_value("três")), kSuccess);
  // Each print replaces the file's content, so only the last text is there: ê became the single
  // byte EA and a line end was added.
  EXPECT_EQ(read_file(server.printer), "tr\xEAs\r\n");
}

TEST(TcpTransport, LongValuesGoThroughMoreBlob) {
  Server server;
  auto client = server.client();
  // "abc" encodes to "YWJj": no character the percent step changes.
  for (const std::size_t chars : {std::size_t{40000}, std::size_t{100000}}) {
    SCOPED_TRACE(chars);
    // Base64 turns 3 bytes into 4 characters: for 40000 characters the text is 40000 / 4 * 3 =
    // 30000 bytes, or 10000 times "abc". A multiple of 3 needs no padding, so the size check below
    // is exact.
    std::string text;
    while (text.size() < chars / 4 * 3) text += "abc";
    const std::string value = encode_print_value(text);
    ASSERT_EQ(value.size(), chars);
    EXPECT_EQ(client.print_texto("USER", "PASS", value), kSuccess);
    // EXPECT_TRUE on the comparison keeps a failure from dumping tens of thousands of characters,
    // as EXPECT_EQ would.
    EXPECT_TRUE(read_file(server.printer) == text + "\r\n");
  }
  // Characters beyond Latin-1 switch the value to 2-byte units.
  EXPECT_EQ(client.print_texto("USER", "PASS", encode_print_value("ação €")), kSuccess);
  // The euro sign is byte 80 in Windows-1252 and has no place in Latin-1, so this also pins the
  // printer's code page.
  EXPECT_EQ(read_file(server.printer), "a\xE7\xE3o \x80\r\n");
}

TEST(TcpTransport, LargeJsonObjectSplitAcrossFrames) {
  Server server;
  auto client = server.client();
  std::string text, expected;
  for (int i = 0; text.size() < 60000; ++i) {
    text += "linha " + std::to_string(i) + " / açúcar\n";
    // The literal is split after \xFA because the c and a of "car" are hex digits and would be
    // read as part of the escape. The text already ends in a line end, so no further one is
    // expected.
    expected += "linha " + std::to_string(i) +
                " / a\xE7\xFA"
                "car\r\n";
  }
  boost::json::object carrier;
  carrier["texto"] = encode_print_value(text);
  EXPECT_GT(carrier["texto"].as_string().size(), 32768u);  // more than one client buffer
  EXPECT_EQ(client.updateprint_json("USER", "PASS", carrier), kSuccess);
  EXPECT_TRUE(read_file(server.printer) == expected);
  // The next call on the same connection and command.
  carrier["texto"] = encode_print_value("fim");
  EXPECT_EQ(client.updateprint_json("USER", "PASS", carrier), kSuccess);
  EXPECT_EQ(read_file(server.printer), "fim\r\n");
}

TEST(TcpTransport, HundredClientsPrintThroughOneFifoWithoutLossOrInterleaving) {
  TempDir fifo_dir;
  test::FifoPrinter printer(fifo_dir.file("lp0"));
  Server server(printer.path());
  constexpr int kClients = 100;
  // Filled before the threads start and only read by them, so it needs no lock.
  std::vector<std::string> expected(kClients);
  std::size_t total = 0;
  for (int i = 0; i < kClients; ++i) {
    for (int k = 0; k < 20; ++k)
      expected[i] += "cliente " + std::to_string(i) + " linha " + std::to_string(k) + "\r\n";
    total += expected[i].size();
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // An exception leaving a thread function would end the whole program, so it is turned into a
      // test failure here.
      try {
        auto client = server.client();
        std::string text = expected[i];
        // Removes each \r and keeps the \n: the client sends bare line feeds and the printer side
        // writes them as \r\n, giving back expected[i].
        for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
          text.erase(at, 1);
        if (client.print_texto("USER", "PASS", encode_print_value(text)) == kSuccess) ++ok;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "client " << i << ": " << e.what();
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, kClients);
  const std::string data = printer.wait_for_bytes(total);
  // The exact total together with each client's 20 lines found as one unbroken block rules out
  // loss, duplicates and mixing. The order of the clients is left open.
  EXPECT_EQ(data.size(), total);
  for (int i = 0; i < kClients; ++i) EXPECT_NE(data.find(expected[i]), std::string::npos) << i;
}

TEST(TcpTransport, HostilePeersAreClosedWhileAGoodClientPrints) {
  Server server;
  // Stays connected through all the rows, so each one also shows that a bad peer does not disturb
  // a session already open.
  auto good = server.client();
  const auto good_prints = [&](const std::string& what) {
    EXPECT_EQ(good.print_texto("USER", "PASS", encode_print_value(what)), kSuccess) << what;
  };
  const struct {
    const char* what;
    // True for rows whose bytes should reach the frame reader, after the filters are agreed; false
    // for those that fail in the filter query itself.
    bool handshake;
    // The announced lengths are the point: 0d7fffffff claims 2147483647 bytes and sends none,
    // while 0d00000040 claims 64 and sends 3. The bomb is 17 MiB of one character, which
    // compresses to a far smaller frame.
    std::string bytes;
  } rows[] = {
      {"garbage instead of the filter query", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"stalled in the filter query", false, "\x05\x05"},
      {"a frame of 2 GiB announced", true, from_hex("0d7fffffff")},
      {"a zlib bomb", true, client_frame(std::string(17 * 1024 * 1024, '{'))},
      {"stalled in a frame header", true, from_hex("0d0000")},
      {"stalled in a frame body", true, from_hex("0d00000040") + "abc"},
      {"garbage inside a frame", true, tcp::frame("\x01\x02\x03 garbage")},
      {"a message that is no request", true, client_frame("[1,2,3]")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    RawPeer peer(server.port);
    if (r.handshake) peer.handshake();
    // The result is ignored, since the server may close before it has taken all the bytes.
    peer.send(r.bytes);
    EXPECT_TRUE(peer.closed_by_server());
    good_prints(r.what);
  }
  // The one connection left is the good client's.
  EXPECT_TRUE(server.wait_for_connections(1));

  // A connection idle between frames stays open well past the stall time-out.
  RawPeer idle(server.port);
  idle.handshake();
  idle.exchange(framed("M1"), framed("R1"));
  // More than three times the 300 ms stall time-out of quick_options().
  std::this_thread::sleep_for(1s);
  idle.exchange(framed("M2"), framed("R2"));
  good_prints("depois");
}

TEST(TcpTransport, ConnectionsBeyondTheCapAreRefused) {
  auto options = quick_options();
  options.max_connections = 2;
  Server server({}, options);
  auto a = server.client();
  auto b = server.client();
  // The TCP connect itself succeeds, so the constructor does not throw; the refusal shows only as
  // the close that follows.
  RawPeer third(server.port);
  EXPECT_TRUE(third.closed_by_server());
  EXPECT_EQ(a.print_texto("USER", "PASS", encode_print_value("a")), kSuccess);
  b.close();
  // The server notices the close on its own threads. Without this wait the next client could
  // arrive while both places are still taken, and be refused.
  ASSERT_TRUE(server.wait_for_connections(1));
  EXPECT_EQ(server.client().print_texto("USER", "PASS", encode_print_value("c")), kSuccess);
}

TEST(TcpTransport, CloseEndsEveryConnectionAndOpenStartsAgain) {
  Server server;
  auto client = server.client();
  EXPECT_EQ(client.print_texto("USER", "PASS", encode_print_value("antes")), kSuccess);
  server.listener->stop();
  EXPECT_EQ(server.listener->port(0), 0);
  // Checked at once, with no wait: stop() may return only when the connections have ended.
  EXPECT_EQ(server.listener->connections(), 0u);
  EXPECT_ANY_THROW(client.print_texto("USER", "PASS", encode_print_value("fechado")));
  // server.port still holds the old number, so this connect must fail and the constructor throw.
  EXPECT_ANY_THROW(RawPeer{server.port});
  server.listener->stop();  // idempotent

  server.listener->start({{server.transport, 0}});
  // The same transport is started again, but port 0 may yield another number, and client()
  // connects to whatever server.port holds.
  server.port = server.listener->port(0);
  ASSERT_NE(server.port, 0);
  EXPECT_EQ(server.client().print_texto("USER", "PASS", encode_print_value("depois")), kSuccess);

  // A port in use is refused with a clear error.
  Listener second(server.io);
  try {
    second.start(
        {{std::make_shared<TcpTransport>(ServerContext{server.store, *server.engine}, kServerKey),
          server.port}});
    ADD_FAILURE() << "opened a port in use";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Endereço já em uso"));
  }
  EXPECT_THROW(TcpTransport(ServerContext{server.store, *server.engine}, ""),
               std::invalid_argument);
}
