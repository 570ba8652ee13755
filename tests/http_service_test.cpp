// The HTTP service and the server container over real loopback sockets, with
// curl, quenmar-print and raw sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "platform/text.hpp"
#include "printing/lines.hpp"
#include "protocol/http/rest_route.hpp"
#include "protocol/print_value.hpp"
#include "server/metrics.hpp"
#include "server/server_container.hpp"
#include "server/server_health.hpp"
#include "server/server_methods.hpp"
#include "settings/password_hash.hpp"
#include "support/fake_printer.hpp"
#include "support/fifo_printer.hpp"
#include "support/http_test_client.hpp"
#include "support/settings_support.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::curl;
using quenmar::test::HttpReply;
using quenmar::test::KeepAliveClient;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

// A free port (the kernel picks it; it stays free for a moment).
unsigned short free_port() {
  // The address keeps port 0 for the bind, which tells the kernel to choose an unused port. The
  // choice is then read back with getsockname and turned from network to host byte order for the
  // caller.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the size of the buffer and overwrites it with the size of the
  // address, so it has to hold the full size before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A running server printing raw to a file (or a FIFO), user USER, password PASS.
struct Server {
  // Brings the whole server up before returning: settings are published first, then the container
  // is built on them, given its port and started. A test can send requests as soon as the object
  // exists, and limits cannot be changed after this point.
  explicit Server(std::string device, HttpLimits limits = {},
                  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30)) {
    // Before the network threads may read it.
    engine.set_stall_timeout(stall_timeout);
    store.publish(test::raw_settings(std::move(device)));
    // The null third argument is the place where APortThatStoppedListeningIsUnhealthy hands in a
    // TCP transport. The tests built on this struct talk to the HTTP port alone.
    container = std::make_unique<TServerContainer1>(store, engine, nullptr, limits);
    port = free_port();
    // The order is TCP, DS, HTTP, as in the Recorder further down. The ports have to be set before
    // Start, which opens them; the first two are fillers here.
    container->set_ports(1, 1, port);
    container->DSServer1.Start();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // Member order matters: the container is built from the store and the engine, so it is declared
  // after them and destroyed before them. Moving it up would leave it running on destroyed objects
  // during teardown.
  SettingsStore store;
  PrintEngine engine{nullptr};
  std::unique_ptr<TServerContainer1> container;
  unsigned short port = 0;
};

// Wraps an argument in single quotes so that the shell passes characters such as %, & and {
// through unchanged. The text itself must not hold a single quote, since nothing is escaped.
std::string q(const std::string& s) { return "'" + s + "'"; }

// Two layers of escaping around base64: decoding the path segment gives QQ%3D%3D, decoding the
// print value's own escapes gives QQ==, and that is the base64 of the one letter A.
const std::string kA = "QQ%253D%253D";  // "A", encoded for a path segment
// Compared as a whole string, so a change in spacing or key order of the answer fails the tests as
// well.
const std::string kOk = R"({"result":["Realizada com sucesso."]})";

}  // namespace

// Pins the exact answers that clients in the field depend on. Each row is one curl call, and the
// rows run in order against one server, so the last row decides what the output file holds at the
// end.
TEST(HttpRest, RequestsOfExistingClients) {
  TempDir dir;
  Server server(dir.file("out.txt"));
  // Ends with the option that takes the body, so the next quoted argument on the command line
  // becomes the body. With it curl sends a POST instead of a GET.
  const std::string json_body = "-H 'Content-Type: text/plain;charset=UTF-8' --data-binary ";
  struct Row {
    std::string args;
    unsigned status;
    std::string body;  // exact, or a regex when it starts with '^'
  } rows[] = {
      {q(server.url("/datasnap/rest/TServerMethods1/print_texto/USER/PASS/" + kA + "/")), 200, kOk},
      {json_body + q(R"({"texto":"QQ%3D%3D"})") + " " +
           q(server.url("/datasnap/rest/TServerMethods1/print_json/USER/PASS/")), 200, kOk},
      {json_body + q(R"({"texto":"QQ%3D%3D"})") + " " +
           q(server.url("/datasnap/rest/TServerMethods1/%22updateprint_json%22/USER/PASS/")), 200, kOk},
      {"-H 'If-Modified-Since: Mon, 1 Oct 1990 05:00:00 GMT' -H 'Authorization: Basic Og==' " +
           q(server.url("/datasnap/rest/TServerMethods1/print_texto/USER/PASS/" + kA + "/")), 200, kOk},
      // The method's own answers.
      {q(server.url("/datasnap/rest/TServerMethods1/print_texto/USER/pass/" + kA + "/")), 200,
       R"({"result":["Erro: Usu\u00E1rio ou senha inv\u00E1lidos."]})"},
      {q(server.url("/datasnap/rest/TServerMethods1/print_texto/USER/PASS/QQ%25/")), 200,
       "^\\{\"result\":\\[\"Erro: Codifica\\\\u00E7\\\\u00E3o de URL inv\\\\u00E1lida.*"},
      {json_body + q(R"({"texto":5})") + " " +
           q(server.url("/datasnap/rest/TServerMethods1/print_json/USER/PASS/")), 200,
       "^\\{\"result\":\\[\"Erro: .*"},
      // The framework's errors (every row of them is in the REST handler's test).
      {q(server.url("/datasnap/rest/TServerMethods1/print_texto/USER/PASS/" + kA + "/extra/")), 500,
       R"({"error":"Server method TServerMethods1.print_texto consumed only 3 input parameters out of 4. Either call with more parameters or change method definition."})"},
      {"-X PATCH " + q(server.url("/datasnap/rest/TServerMethods1/print_texto/")), 501,
       "Command PATCH in request is not supported. Accepted commands are: GET, POST, PUT and DELETE"},
      {q(server.url("/outra/coisa")), 404, "Not Found"},
      {json_body + q("{}") + " " + q(server.url("/datasnap/rest/TServerMethods1/print_json/USER/PASS/")),
       200, kOk},
  };
  // The failure messages carry the curl arguments, because the rows have no names of their own.
  for (const auto& r : rows) {
    HttpReply reply = curl(r.args);
    EXPECT_EQ(reply.status, r.status) << r.args;
    if (!r.body.empty() && r.body[0] == '^')
      EXPECT_THAT(reply.body, MatchesRegex(r.body)) << r.args;
    else
      EXPECT_EQ(reply.body, r.body) << r.args;
    // The method's own refusals, such as a wrong password, also come with status 200 and a
    // session, so they go through these checks too. The framework's errors with 500, 501 and 404
    // do not.
    if (r.status == 200) {
      EXPECT_EQ(reply.headers["content-type"], "application/json") << r.args;
      // The expiry is in milliseconds: 1200000 is 20 minutes, the same lifetime that the session
      // cap test gives its sessions.
      EXPECT_THAT(reply.headers["pragma"],
                  MatchesRegex("dssession=[0-9]+\\.[0-9]+\\.[0-9]+,dssessionexpires=1200000"));
    }
  }
  // Earlier rows printed the letter A to this same file. It is empty now because each print
  // replaces what the file held, and the last row had no text to print.
  EXPECT_EQ(read_file(dir.file("out.txt")), "") << "the last print was the empty object";
}

TEST(HttpRest, PathSegmentsAreDecodedOnce) {
  TempDir dir;
  Server server(dir.file("out.txt"));
  // "%2F" inside a segment is a '/' of the value; the value's own escapes
  // come through for the print value's decoding.
  Settings s = *server.store.snapshot();
  // The slash in the user name is the point of the test: the path has to be split into segments
  // before %2F is decoded, otherwise the name would fall apart into two parameters.
  s.Usuario = "US/ER";
  s.Senha = "";
  server.store.publish(s);
  // Holds a slash, a plus sign and accented letters, the characters that a decoding done once too
  // often or too seldom would damage.
  const std::string text = "Olá / mundo + ação";
  // Encoded twice on purpose: the inner call makes the print value with its own escapes, the outer
  // one protects those escapes so that they survive the decoding of the path.
  const std::string value = percent_encode(encode_print_value(text));
  HttpReply r = curl(q(server.url("/datasnap/rest/TServerMethods1/print_texto/US%2FER//" + value + "/")));
  EXPECT_EQ(r.body, kOk);
  // The text arrives as UTF-8 and reaches the device in code page 1252, with a CRLF after the
  // line.
  EXPECT_EQ(read_file(dir.file("out.txt")), to_cp1252(text) + "\r\n");
  // The exact segment null is the empty text.
  r = curl(q(server.url("/datasnap/rest/TServerMethods1/print_texto/US%2FER/null/" + kA)));
  EXPECT_EQ(r.body, kOk);
}

TEST(HttpRest, StatusTextsArePureAsciiJson) {
  TempDir dir;
  // The folder in this path does not exist, so the server starts normally and the failure appears
  // when the print tries to open its device.
  Server server(dir.file("nao-existe/lp0"));
  const HttpReply r = curl(q(server.url("/datasnap/rest/TServerMethods1/print_texto/USER/PASS/" + kA)));
  EXPECT_EQ(r.body, "{\"result\":[\"Erro: Ao abrir dispositivo de impressao.\\rArquivo ou dispositivo "
                    "n\\u00E3o encontrado (" +
                        std::regex_replace(dir.file("nao-existe/lp0"), std::regex("/"), "\\/") +
                        ")\"]}");
}

// Follows one session id through reuse, a foreign id, a malformed id and a restart of the server.
// The id taken from the first answer is needed again at the end, after the restart.
TEST(HttpRest, Sessions) {
  TempDir dir;
  Server server(dir.file("out.txt"));
  KeepAliveClient client(server.port);
  const std::string path = "/datasnap/rest/TServerMethods1/print_texto/USER/PASS/" + kA + "/";
  HttpReply r = client.request("GET", path);
  // Cuts the id out of the header: "dssession=" is 10 characters long, so in
  // "dssession=1.2.3,dssessionexpires=..." the comma is at 15 and 15 - 10 = 5 characters, "1.2.3",
  // are taken.
  const std::string id = r.headers["pragma"].substr(10, r.headers["pragma"].find(',') - 10);
  // The session is listed after another directive, so the server has to look for it within the
  // header value and not just at its start.
  r = client.request("GET", path, {}, {{"Pragma", "no-cache, dssession=" + id}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers["pragma"], "dssession=" + id + ",dssessionexpires=1200000");

  // An id this server never handed out, shaped like its own: a fresh
  // session under it. Another shape: the framework's refusal.
  r = client.request("GET", path, {}, {{"Pragma", "dssession=1.2.3"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers["pragma"], "dssession=1.2.3,dssessionexpires=1200000");
  r = client.request("GET", path, {}, {{"Pragma", "dssession=sessao"}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.reason, "Session has expired");
  EXPECT_EQ(r.body, R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})");
  r = client.request("OPTIONS", path, {}, {{"Access-Control-Request-Headers", "authorization,pragma"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers["access-control-allow-headers"], "authorization,pragma");

  // Stopping the server ends its sessions; their ids start afresh.
  server.container->DSServer1.Stop();
  // Stopping destroys the service and its session table with it, so a pointer obtained from
  // http_service() must not be kept across a Stop.
  EXPECT_EQ(server.container->http_service(), nullptr);
  server.container->DSServer1.Start();
  EXPECT_EQ(server.container->http_service()->sessions().size(), 0u);
  // Needs a new client, because stopping the server closed the old connection. The id from before
  // the restart has the right shape, so it is accepted and names a new session.
  r = KeepAliveClient(server.port).request("GET", path, {}, {{"Pragma", "dssession=" + id}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, kOk);
  EXPECT_EQ(r.headers["pragma"], "dssession=" + id + ",dssessionexpires=1200000");
}

TEST(HttpRest, SegmentEscapes) {
  // The two %u escapes are a surrogate pair: 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 -
  // 0xDC00) = 0x1F600. The plus sign stays a plus, and %u12, which is short of four digits, loses
  // just its percent sign.
  EXPECT_EQ(rest::decode_segment("a%u00E7%uD83D%uDE00%2F+%u12"), "aç\U0001F600/+u12");
  // The high surrogate is followed by x instead of a low one and becomes U+FFFD, while the x is
  // kept. %ZZ and %4 are not valid escapes, so the percent sign is dropped and the rest stays as
  // text.
  EXPECT_EQ(rest::decode_segment("%uD83Dx%ZZ%4"), "\uFFFDxZZ4") << "a lone surrogate, bad escapes";
}

TEST(HttpRest, SessionsAreCappedLeastRecentlyUsedFirst) {
  // Each session's instance tells whether the session lived on or was made anew.
  SettingsStore store;
  PrintEngine engine{nullptr};
  // The factory makes a new object for each session, so comparing instances tells a session that
  // lived on from one recreated under the same id. Sessions last 20 minutes here and at most 3 are
  // kept.
  rest::Sessions sessions([&] { return std::make_shared<TServerMethods1>(store, engine); },
                          std::chrono::minutes(20), 3);
  // Opened in the order a, b, c, so a is the oldest. The touch on the next line moves it to the
  // end, giving b, c, a, and b becomes the next to go.
  const auto a = *sessions.touch(""), b = *sessions.touch(""), c = *sessions.touch("");
  EXPECT_EQ(sessions.touch(a.first)->second, a.second);  // a is now the most recent
  // The fourth session exceeds the cap of 3 and pushes out b, leaving c, a, d.
  const auto d = *sessions.touch("");
  EXPECT_EQ(sessions.size(), 3u);
  // These checks also reorder the list, because each touch counts as a use: after a, c, d have
  // been touched in turn, a is the least recently used again.
  EXPECT_EQ(sessions.touch(a.first)->second, a.second);
  EXPECT_EQ(sessions.touch(c.first)->second, c.second);
  EXPECT_EQ(sessions.touch(d.first)->second, d.second);
  // b made room: its id now opens a fresh session, which pushes out a (the
  // least recently used).
  EXPECT_NE(sessions.touch(b.first)->second, b.second);
  EXPECT_EQ(sessions.size(), 3u);
  // Touching b just before opened a new session and evicted a, so this id too gets a new instance.
  // An evicted id is not refused; it simply starts over.
  EXPECT_NE(sessions.touch(a.first)->second, a.second);
  // Moves the table's clock instead of waiting. 21 minutes is past the 20 minute lifetime, so the
  // next touch sweeps the three old sessions and leaves the one it opens.
  sessions.advance(std::chrono::minutes(21));
  sessions.touch("");
  EXPECT_EQ(sessions.size(), 1u) << "expired sessions are swept";
}

TEST(HttpClient, QuenmarPrintSendsLargeReceiptsInThePath) {
  TempDir dir;
  Server server(dir.file("out.txt"));
  std::string receipt;
  // The fixed seed gives the same receipt on each run, so a failure can be repeated.
  std::mt19937 random(7);
  // A line takes 47 random characters, 7 bytes for the accented word with its space in UTF-8, and
  // a newline: 55 bytes. The loop passes 307200 bytes after 5586 lines.
  while (receipt.size() < 300 * 1024) {
    std::string line;
    // The offsets 0 to 89 on top of '!' give the characters from '!' to 'z', all printable ASCII
    // without spaces, so the random part cannot contain a line break.
    for (int i = 0; i < 47; ++i) line += static_cast<char>('!' + random() % 90);
    receipt += line + " ação\n";
  }
  test::write_file(dir.file("receipt.txt"), receipt);
  const std::string bin = QUENMAR_BIN_DIR "/quenmar-print";
  // Both ways of sending must leave the same file. The second pass can compare against the same
  // full text because a print replaces the file's content.
  for (const std::string mode : {"", " --json"}) {
    const std::string cmd = bin + " --porta " + std::to_string(server.port) +
                            " --usuario USER --senha PASS" + mode + " " + dir.file("receipt.txt");
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256] = {};
    // Reads up to the end of the program's output, leaving the last byte of the buffer unused. The
    // expected answer is a single short line, so 255 bytes are ample.
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    // pclose waits for the program and returns its wait status, from which WEXITSTATUS takes the
    // exit code.
    EXPECT_EQ(WEXITSTATUS(::pclose(p)), 0) << mode;
    EXPECT_EQ(std::string(buf, n), "Realizada com sucesso.\n") << mode;
    std::string expected;
    // The receipt ends in a newline, and split_lines must not turn that into an extra empty line.
    // Each line is converted to code page 1252 and closed with CRLF, as the device receives it.
    for (const auto line : split_lines(receipt)) expected += to_cp1252(line) + "\r\n";
    EXPECT_EQ(read_file(dir.file("out.txt")), expected) << mode;
  }
  const std::string wrong = bin + " --porta " + std::to_string(server.port) +
                            " --usuario USER --senha errada - </dev/null >/dev/null";
  // The exit codes are a contract for scripts: 1 when the server refuses the print, 0 for the help
  // text and 2 for a bad command line, here a port that is not a number.
  EXPECT_EQ(WEXITSTATUS(std::system(wrong.c_str())), 1);
  EXPECT_EQ(WEXITSTATUS(std::system((bin + " --help >/dev/null").c_str())), 0);
  EXPECT_EQ(WEXITSTATUS(std::system((bin + " --porta x 2>/dev/null").c_str())), 2);
}

TEST(HttpLoad, ManyClientsPrintWithoutLossOrInterleaving) {
  TempDir dir;
  // All jobs go into one FIFO, so whatever arrives is the exact order of bytes a printer would
  // see, and a mix of two jobs would show in it.
  test::FifoPrinter printer(dir.file("lp0"));
  Server server(printer.path());
  // 200 connections with 100 prints each make 20000 jobs, sent in parallel between connections but
  // one after another within each.
  constexpr int kClients = 200, kPrints = 100;
  std::atomic<int> ok{0};
  std::atomic<std::size_t> bytes{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The client number is captured by value because the loop variable changes while the thread
    // starts. The rest is captured by reference, so the threads have to be joined before those
    // locals end.
    clients.emplace_back([&, c] {
      KeepAliveClient client(server.port);
      for (int i = 0; i < kPrints; ++i) {
        // Each job is three lines: a unique tag, 40 equal letters and an end mark. The tag exposes
        // lost or repeated jobs, and the fixed shape exposes two jobs mixed together.
        const std::string text = "<" + std::to_string(c) + ":" + std::to_string(i) + ">\n" +
                                 std::string(40, static_cast<char>('a' + c % 26)) + "\n</>\n";
        // The text is ASCII with three newlines, each of which reaches the printer as CRLF and
        // adds a byte. Client 0's first print is 6 + 41 + 4 = 51 bytes long and counts as 54.
        bytes += text.size() + 3;
        const auto r = client.request(
            "GET", "/datasnap/rest/TServerMethods1/print_texto/USER/PASS/" +
                       percent_encode(encode_print_value(text)) + "/");
        if (r.body == kOk) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, kClients * kPrints);
  // The byte total is final once the threads are joined, and the wait is needed because the
  // reading end of the FIFO can lag behind the last answer.
  const std::string data = printer.wait_for_bytes(bytes);
  ASSERT_EQ(data.size(), bytes.load());
  std::set<std::string> seen;
  const auto lines = split_lines(data);
  // Asserted before the loop, which reads three lines at a time and would run past the end with an
  // incomplete group.
  ASSERT_EQ(lines.size() % 3, 0u);
  for (std::size_t i = 0; i < lines.size(); i += 3) {
    ASSERT_EQ(lines[i].front(), '<');
    ASSERT_EQ(lines[i + 1].size(), 40u);
    ASSERT_EQ(lines[i + 2], "</>");
    // The insertion fails for a tag already seen, so a job printed twice is caught here and a
    // missing one by the count after the loop.
    EXPECT_TRUE(seen.insert(std::string(lines[i])).second);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClients * kPrints));
}

TEST(HttpHostile, BadRequestsAreRefusedWhileAGoodClientPrints) {
  TempDir dir;
  HttpLimits limits;
  // Each limit is set just low enough for one of the rows below: 500 ms for the unfinished
  // request, 2 MiB for the 3 MiB header, and 1 MiB for the body announced as 100000000 bytes.
  limits.request_timeout = std::chrono::milliseconds(500);
  limits.header_limit = 2 * 1024 * 1024;
  limits.body_limit = 1024 * 1024;
  Server server(dir.file("out.txt"), limits);
  std::atomic<bool> stop{false};
  std::atomic<int> good{0}, bad{0};
  // Prints without pause on one connection while the bad requests come in on others, so any harm
  // they do to the service shows as a wrong answer here.
  std::thread good_client([&] {
    KeepAliveClient client(server.port);
    while (!stop) {
      const auto r = client.request("GET", "/datasnap/rest/TServerMethods1/print_texto/USER/PASS/" + kA);
      if (r.body == kOk) {
        ++good;
      } else {
        ++bad;
        // A non-fatal failure, so the thread goes on until it is told to stop and can still be
        // joined.
        ADD_FAILURE() << r.status << " " << r.body;
      }
    }
  });
  // The rows give raw bytes, since a well-behaved client would not send them. The binary row
  // passes its length explicitly because it holds zero bytes, at which a plain C string would end.
  struct Row {
    std::string name, request, status_line;
  } rows[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", "HTTP/1.1 400"},
      {"huge header", "GET /datasnap/rest/x HTTP/1.1\r\nX: " + std::string(3 * 1024 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"huge body", "POST /datasnap/rest/TServerMethods1/print_json/USER/PASS/ HTTP/1.1\r\n"
                    "Content-Length: 100000000\r\n\r\n{",
       "HTTP/1.1 413"},
      {"slow client", "GET /datasnap/rest/TServerMethods1/print_texto/USER/PA", ""},  // closed
      {"bad chunking", "POST /datasnap/rest/TServerMethods1/print_json/U/P/ HTTP/1.1\r\n"
                       "Transfer-Encoding: chunked\r\n\r\nZZ\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& r : rows) {
    const std::string reply = test::raw_exchange(server.port, r.request, 3000);
    // A row without a status line expects the connection to end with no answer at all: a request
    // that never became complete is dropped, not answered with an error.
    if (r.status_line.empty())
      EXPECT_EQ(reply, "") << r.name;
    else
      EXPECT_THAT(reply, StartsWith(r.status_line)) << r.name;
  }
  // Broken escapes in a path segment are no protocol error: the request still reaches the method,
  // which gives its own answer with status 200.
  const HttpReply escapes = curl(q(server.url("/datasnap/rest/TServerMethods1/print_texto/USER/PASS/%ZZQQ%25%25%u00/")));
  EXPECT_EQ(escapes.status, 200u);
  // Has to come before the join, because the client's loop ends on this flag alone.
  stop = true;
  good_client.join();
  // Without at least one good print, the check for zero bad ones would prove nothing.
  EXPECT_GT(good, 0);
  EXPECT_EQ(bad, 0);
}

namespace {

// A raw client: connects, sends `bytes` (a byte every `drip` when given),
// and reads until the server closes the connection or `bound` passes.
struct Ending {
  bool closed = false;  // by the server, within the bound
  std::string reply;
};
Ending until_closed(unsigned short port, const std::string& bytes,
                    std::chrono::milliseconds drip = {},
                    std::chrono::seconds bound = std::chrono::seconds(20)) {
  // One loop both sends and reads, so an early answer or a close is noticed while bytes are still
  // waiting to go out. Failing to connect throws, since it is a fault of the test setup and not an
  // ending to report.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Ending ending;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  const auto end = std::chrono::steady_clock::now() + bound;
  std::size_t sent = 0;
  while (!ending.closed && std::chrono::steady_clock::now() < end) {
    if (sent < bytes.size()) {
      // Without a drip the whole rest is offered in one call. The kernel may take less, so the
      // count actually sent is added up below and the next round carries on from there.
      const std::size_t n = drip.count() ? 1 : bytes.size() - sent;
      // MSG_NOSIGNAL makes a send on a closed connection return an error. Without it, SIGPIPE
      // would end the whole test process.
      const ssize_t r = ::send(fd, bytes.data() + sent, n, MSG_NOSIGNAL);
      if (r < 0) ending.closed = true;  // the server has closed its side
      if (r > 0) sent += static_cast<std::size_t>(r);
    }
    pollfd p{fd, POLLIN, 0};
    // While dripping, this wait is what spaces the bytes. After the last byte it is 50 ms, short
    // enough for the loop to notice the overall bound soon after it passes.
    const int wait = drip.count() && sent < bytes.size() ? static_cast<int>(drip.count()) : 50;
    if (::poll(&p, 1, wait) <= 0) continue;
    char buf[4096];
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result a reset, and both count as closed by the
    // server. Running into the bound leaves the flag false, which is how a caller sees a missing
    // time-out.
    if (r <= 0)
      ending.closed = true;
    else
      ending.reply.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return ending;
}

}  // namespace

// Each time-out ends the connection that overstays it; a call itself has
// none (a print waits for its printer), and a client that keeps to them
// keeps its connection.
TEST(HttpHostile, TimeOutsCloseTheConnection) {
  TempDir dir;
  // Nobody reads the FIFO yet, so a print larger than its buffer blocks until start_reading is
  // called.
  test::FifoPrinter printer(dir.file("lp0"), /*reading=*/false);
  HttpLimits limits;
  // The three time-outs share one value, and the pauses in this test are picked around it: 1 s is
  // well above 400 ms, 100 ms and 20 ms well below.
  limits.idle_timeout = limits.request_timeout = limits.write_timeout =
      std::chrono::milliseconds(400);
  Server server(printer.path(), limits);
  const std::string print = "/datasnap/rest/TServerMethods1/print_texto/USER/PASS/" + kA;

  // A print that outlasts every time-out (more than the FIFO holds, not
  // read for a while) is still answered.
  const std::string big(256 * 1024, 'x');
  // Runs on a thread of its own, because the request does not return until the printer is read,
  // and that happens further down on this thread.
  auto answer = std::async(std::launch::async, [&] {
    return KeepAliveClient(server.port)
        .request("GET", "/datasnap/rest/TServerMethods1/print_texto/USER/PASS/" +
                            percent_encode(encode_print_value(big)) + "/")
        .body;
  });
  while (printer.pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Counted from the moment bytes are waiting in the FIFO, so the print is known to be stuck for
  // more than twice the time-out.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  printer.start_reading();
  EXPECT_EQ(answer.get(), kOk);

  // Idle after an answer.
  Ending idle = until_closed(server.port, "GET " + print + " HTTP/1.1\r\n\r\n");
  // The connection must end with the answer already delivered: the idle time-out starts once a
  // request is answered and does not cut the answer off.
  EXPECT_TRUE(idle.closed) << "idle";
  EXPECT_THAT(idle.reply, StartsWith("HTTP/1.1 200")) << "idle";

  // A request sent a byte at a time: every read comes well within the
  // time-out, the whole request does not.
  Ending slow =
      until_closed(server.port, "GET " + print + std::string(400, 'Q') + " HTTP/1.1\r\n\r\n",
                   std::chrono::milliseconds(20));
  // At a byte per 20 ms, about 20 bytes have gone out when 400 ms have passed, while the request
  // has more than 400. The limit therefore counts from the start of the request and is not renewed
  // by each byte.
  EXPECT_TRUE(slow.closed) << "slow sender";
  EXPECT_EQ(slow.reply, "") << "slow sender";

  // Requests sent on and on by a client that reads no answer: once the
  // answers fill the socket, the write time-out ends the connection, and
  // the client's sending fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A small receive buffer on this side makes the unread answers back up into the server sooner.
  // It is set before connecting because the window offered to the server depends on it.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Keeps the test from hanging if the server never closes: after 20 s a blocked send fails with
  // EAGAIN, which the check at the end does not accept.
  const timeval bound{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string batch;
  // A request is 31 bytes, so a batch is 3100. The health route is used because it answers without
  // printing, which lets the answers pile up quickly.
  for (int i = 0; i < 100; ++i) batch += "GET /quenmar/saude HTTP/1.1\r\n\r\n";
  int error = 0;
  // Ends at the first failed send. The bound of 256 MiB stops the loop if the server were to take
  // requests endlessly.
  for (std::size_t total = 0; total < std::size_t{256} * 1024 * 1024 && !error;) {
    const ssize_t r = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
    // Saved at once, because the close that follows may overwrite errno.
    if (r < 0) error = errno;
    if (r > 0) total += static_cast<std::size_t>(r);
  }
  ::close(fd);
  // Which of the two appears depends on timing: ECONNRESET when the reset is first seen by a send,
  // EPIPE when the connection is already known to be closed.
  EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << "write: " << std::strerror(error);

  // Requests within the time-outs keep one connection.
  KeepAliveClient steady(server.port);
  // The pauses of 100 ms stay below the idle time-out of 400 ms, and each request is complete at
  // once, so the same connection serves all three.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(steady.request("GET", print).body, kOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Requests sent together, without waiting for answers, are answered in
// the order they came, on the one connection, to the last one that closes it.
TEST(HttpRest, PipelinedRequestsAreAnsweredInOrder) {
  TempDir dir;
  Server server(dir.file("out.txt"));
  std::string requests;
  std::vector<std::string> expected;
  // Prints alternate with calls to methods that do not exist, each with its own number in the
  // name. Quick errors could overtake slower prints, and the numbers would show any swap.
  for (int i = 0; i < 24; ++i) {
    if (i % 2 == 0) {
      requests +=
          "GET /datasnap/rest/TServerMethods1/print_texto/USER/PASS/" + kA + " HTTP/1.1\r\n";
      expected.push_back(kOk);
    } else {
      const std::string method = "metodo" + std::to_string(i);
      requests += "GET /datasnap/rest/TServerMethods1/" + method + "/ HTTP/1.1\r\n";
      expected.push_back(R"({"error":"TServerMethods1.)" + method +
                         R"( method not found in the server method list"})");
    }
    // The last request asks for the close, which gives the exchange a definite end instead of
    // leaving it to wait for the idle time-out.
    requests += i == 23 ? "Connection: close\r\n\r\n" : "\r\n";
  }
  const std::string reply = test::raw_exchange(server.port, requests, 20000);
  std::vector<std::string> bodies;
  // Takes the stream apart answer by answer using the announced lengths. A wrong Content-Length
  // makes the next head start at the wrong place, so this checks the lengths as well.
  for (std::size_t at = 0; at < reply.size();) {
    const std::size_t head_end = reply.find("\r\n\r\n", at);
    ASSERT_NE(head_end, std::string::npos) << reply.substr(at);
    const std::string head = reply.substr(at, head_end - at);
    std::smatch length;
    ASSERT_TRUE(std::regex_search(head, length, std::regex("Content-Length: ([0-9]+)"))) << head;
    const std::size_t size = std::stoul(length[1]);
    bodies.push_back(reply.substr(head_end + 4, size));
    // Skips the head, the 4 bytes of the blank line and the body. With a head of 100 bytes and a
    // body of 20, the next answer starts 124 bytes further on.
    at = head_end + 4 + size;
  }
  EXPECT_EQ(bodies, expected);
}

TEST(HttpHostile, ABodyPastTheHeldBytesIsRefusedAtItsHeader) {
  TempDir dir;
  Server server(dir.file("out.txt"));
  // The announced body of 2097152 bytes is twice this budget. The expected status is 503 and not
  // 413, since the size is within the body limit and it is the shared budget that has no room.
  server.container->set_max_held_bytes(1024 * 1024);
  // Only the header is sent: the answer must not wait for the body.
  EXPECT_THAT(test::raw_exchange(server.port,
                                 "POST /datasnap/rest/TServerMethods1/%22updateprint_json%22/USER/"
                                 "PASS/ HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n",
                                 5000),
              StartsWith("HTTP/1.1 503"));
  // The refused request must not leave its bytes charged to the budget, so a small print straight
  // afterwards has to work.
  EXPECT_EQ(KeepAliveClient(server.port)
                .request("GET", "/datasnap/rest/TServerMethods1/print_texto/USER/PASS/" + kA)
                .body,
            kOk);
}

TEST(HttpHostile, ConnectionsBeyondTheCapAreRefused) {
  TempDir dir;
  HttpLimits limits;
  limits.max_connections = 3;
  Server server(dir.file("out.txt"), limits);
  const std::string path = "/datasnap/rest/TServerMethods1/print_texto/USER/PASS/" + kA;
  std::vector<std::unique_ptr<KeepAliveClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<KeepAliveClient>(server.port));
    // A completed request proves that the server has accepted and counted the connection.
    // Connecting alone would not, and the fourth connection could then slip in under the cap.
    ASSERT_EQ(held.back()->request("GET", path).body, kOk);
  }
  EXPECT_THAT(test::raw_exchange(server.port, "GET " + path + " HTTP/1.1\r\n\r\n", 2000),
              StartsWith("HTTP/1.1 503"));
  held.pop_back();  // a slot frees up
  // The server learns of the closed connection on its own thread, so the slot does not free up at
  // once. The wait is bounded at 100 rounds of 10 ms, about a second.
  for (int i = 0; i < 100 && server.container->connections() >= 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(KeepAliveClient(server.port).request("GET", path).body, kOk);
  EXPECT_EQ(held.front()->request("GET", path).body, kOk) << "held connections keep working";
}

TEST(HttpHostile, AClientGoneBeforeItsPrintEndsLeavesNothingBehind) {
  TempDir dir;
  test::FifoPrinter stuck(dir.file("lp0"), /*reading=*/false);
  Server server(stuck.path());
  const std::string big(256 * 1024, 'x');  // more than the pipe holds
  const std::string request = "GET /datasnap/rest/TServerMethods1/print_texto/USER/PASS/" +
                              percent_encode(encode_print_value(big)) + "/ HTTP/1.1\r\n\r\n";
  // Goes away without waiting for an answer. The wait that follows makes sure the job has really
  // started writing before the printer is read.
  EXPECT_EQ(test::raw_exchange(server.port, request, 0), "") << "sent, then gone";
  while (stuck.pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Its print ends after it left; the answer has nowhere to go.
  stuck.start_reading();
  // Prints to the same device, so this job is served after the abandoned one and its answer shows
  // that the worker got past it.
  KeepAliveClient client(server.port);
  EXPECT_EQ(
      client.request("GET", "/datasnap/rest/TServerMethods1/print_texto/USER/PASS/" + kA).body,
      kOk);
  // The abandoned print still comes out whole, ahead of the second. The extra 5 bytes are the CRLF
  // after the big line and the three bytes of "A" with its own CRLF.
  EXPECT_EQ(stuck.wait_for_bytes(big.size() + 5), big + "\r\nA\r\n");
  for (int i = 0; i < 500 && server.container->connections() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The one connection left is that of the client above, which is still open at this point.
  EXPECT_EQ(server.container->connections(), 1u) << "the gone client's slot is free";
}

TEST(ServerContainer, PortsFromPorta) {
  // Stands in for the server container and notes the ports it is given, so the derivation from the
  // setting can be tested without opening a socket.
  struct Recorder : PortTarget {
    void set_ports(int t, int d, int h) override { tcp = t, ds = d, http = h, ++calls; }
    int tcp = 0, ds = 0, http = 0, calls = 0;
  };
  // The TCP port is the setting's text with a 1 put in front, read as a number, and the HTTP port
  // is the text read as it stands. So "0211" gives 10211 and 211. The range is not checked here:
  // "65535" yields 165535, and it is Start that refuses such a port.
  struct Row {
    std::string porta;
    int tcp, http;
  } rows[] = {{"211", 1211, 211}, {"0211", 10211, 211}, {"9999", 19999, 9999}, {"5", 15, 5},
              {"65535", 165535, 65535}};
  for (const auto& r : rows) {
    Recorder rec;
    SettingsHolder principal(&rec, nullptr, "/tmp/");
    Settings s;
    s.Porta = r.porta;
    principal.store().publish(s);
    principal.arruma_porta();
    EXPECT_EQ(rec.tcp, r.tcp) << r.porta;
    EXPECT_EQ(rec.ds, r.tcp) << r.porta;
    EXPECT_EQ(rec.http, r.http) << r.porta;
  }
  // The whole text has to be a number that fits an int: a trailing letter or a leading space is
  // refused, and so is 2147483648, one more than the largest 32-bit value.
  for (const std::string bad : {"", "21a", " 211", "2147483648"}) {
    Recorder rec;
    SettingsHolder principal(&rec, nullptr, "/tmp/");
    Settings s;
    s.Porta = bad;
    principal.store().publish(s);
    EXPECT_THROW(principal.arruma_porta(), std::invalid_argument) << bad;
    // The ports are handed over after both have been worked out, so a bad setting leaves the
    // target as it was.
    EXPECT_EQ(rec.calls, 0);
  }
}

TEST(ServerContainer, StartStopStartAndRefusals) {
  TempDir dir;
  SettingsStore store;
  Settings s;
  s.Usuario = "USER";
  s.Senha = "PASS";
  s.vimpressora = dir.file("out.txt");
  store.publish(s);
  PrintEngine engine{nullptr};
  // Built but not started: construction opens no port, which is why the port can still be applied
  // afterwards.
  TServerContainer1 container(store, engine);
  EXPECT_FALSE(container.DSServer1.Started());
  EXPECT_EQ(container.http_port(), 1234) << "the defined value until the port is applied";

  const unsigned short port = free_port();
  container.set_ports(1, 1, port);
  container.DSServer1.Start();
  EXPECT_TRUE(container.DSServer1.Started());
  const std::string path = "/datasnap/rest/TServerMethods1/print_texto/USER/PASS/" + kA;
  auto client = std::make_unique<KeepAliveClient>(port);
  EXPECT_EQ(client->request("GET", path).body, kOk);
  container.DSServer1.Stop();
  EXPECT_FALSE(container.DSServer1.Started());
  // The client holds a kept-alive connection from before the Stop, so its next request has to fail
  // instead of being served by a server that reports itself stopped.
  EXPECT_THROW(client->request("GET", path), std::runtime_error) << "live connections are closed";
  container.DSServer1.Start();  // at once, on the same port
  EXPECT_EQ(KeepAliveClient(port).request("GET", path).body, kOk);
  container.DSServer1.Stop();
  container.DSServer1.Stop();  // stopping twice does nothing

  // A port in use: nothing is opened, Started stays false.
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;  // the closed connections may linger in TIME_WAIT on this port
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // The address is left at zero, meaning all interfaces, so it collides with the server's port on
  // whichever address the server binds.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // On Linux two sockets with SO_REUSEADDR may be bound to one port as long as neither listens, so
  // listening is what really occupies it.
  ASSERT_EQ(::listen(blocker, 1), 0);
  try {
    container.DSServer1.Start();
    // Reached when Start did not throw. The message is checked in the handler, which EXPECT_THROW
    // alone could not do.
    FAIL() << "started on a port in use";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Não foi possível abrir a porta " + std::to_string(port) +
                                     " (HTTP): Endereço já em uso"));
  }
  EXPECT_FALSE(container.DSServer1.Started());
  ::close(blocker);

  // One port out of range at a time: TCP above 65535, HTTP zero and HTTP above 65535. Zero is
  // refused because the system would otherwise choose a port that no client knows.
  for (const auto& [tcp, http] : std::vector<std::pair<int, int>>{{100000, 80}, {1, 0}, {1, 70000}}) {
    container.set_ports(tcp, tcp, http);
    EXPECT_THROW(container.DSServer1.Start(), std::system_error);
    EXPECT_FALSE(container.DSServer1.Started());
  }
}

namespace {

// GET /quenmar/saude as any client sends it: no credentials.
HttpReply health(unsigned short port) {
  return curl(q("http://127.0.0.1:" + std::to_string(port) + "/quenmar/saude"));
}

// The descriptor of this process's socket listening on `port`, or -1.
int listening_descriptor(unsigned short port) {
  // Linux lists the open descriptors of the process here, each entry named by its number. Server
  // and test share one process, which is how a test gets at the server's own socket.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in a{};
    socklen_t length = sizeof a;
    int listening = 0;
    socklen_t size = sizeof listening;
    // getsockname fails on descriptors that are not sockets, which skips files and pipes. Accepted
    // connections have the same local port as their listener, so SO_ACCEPTCONN is needed to tell
    // the two apart.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 &&
        a.sin_family == AF_INET && ntohs(a.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
      return fd;
  }
  return -1;
}

}  // namespace

// Healthy, and still healthy while a print waits on a printer that takes
// nothing, up to its stall time-out; the answer needs no credentials and
// tells nothing about the server.
TEST(HttpHealth, HealthyAlsoWhileAPrintWaitsOnAStalledPrinter) {
  TempDir dir;
  test::FifoPrinter printer(dir.file("impressora"), /*reading=*/false);
  // With a stall time-out of 2 s the stuck job ends by itself, but late enough for the health
  // request in between to find it still waiting.
  Server server(printer.path(), {}, std::chrono::seconds(2));
  HttpReply r = health(server.port);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");

  // More than the FIFO holds, so the job waits for the printer.
  std::promise<std::string> status;
  // Handed straight to the engine, so no HTTP request is tied up. The callback refers to the local
  // promise, so the test has to wait for the job to end before it returns.
  server.engine.submit_bytes(server.store.snapshot(), std::string(256 * 1024, 'x'),
                             [&](std::string s) { status.set_value(std::move(s)); });
  auto ended = status.get_future();
  // Waits until the worker has taken the job up, since a job still in the queue would not show
  // what health says during a print.
  while (server.engine.activity().job_since == std::nullopt)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  r = health(server.port);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "OK");
  // A wait of zero only asks for the state. If the job had already ended, the healthy answer above
  // would say nothing about a stalled printer.
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the job was still waiting on its printer";
  // Blocks until the stall time-out gives the job up with an error; after that the server must
  // still be healthy.
  EXPECT_THAT(ended.get(), StartsWith("Erro: "));
  EXPECT_EQ(health(server.port).status, 200u);

  const std::string verbs[] = {"POST", "PUT", "DELETE"};
  for (const auto& verb : verbs) {
    r = curl("-X " + verb + " " + q(server.url("/quenmar/saude")));
    EXPECT_EQ(r.status, 405u) << verb;
    EXPECT_EQ(r.body, "Use GET em /quenmar/saude.");
  }
}

// A job that keeps the worker past stuck_after (a printer that takes a page
// now and then never trips the stall time-out) makes the server unhealthy
// until the job ends.
TEST(HttpHealth, AWorkerStuckInOneJobIsUnhealthyUntilTheJobEnds) {
  TempDir dir;
  test::FifoPrinter printer(dir.file("impressora"));
  const auto stall = std::chrono::seconds(2);
  Server server(printer.path(), {}, stall);
  // Set before the job is submitted, because a printer reading at full speed could finish it
  // before it ever counts as stuck.
  printer.trickle(true);
  // At a page every 100 ms, about 40 s of printing.
  const std::size_t size = 1600 * 1024;
  std::promise<std::string> status;
  // Taken before the job is submitted, so the measured time is never shorter than the job's age. A
  // server that reports at the right moment cannot fail the check on the lower bound.
  const auto submitted = std::chrono::steady_clock::now();
  server.engine.submit_bytes(server.store.snapshot(), std::string(size, 'x'),
                             [&](std::string s) { status.set_value(std::move(s)); });
  auto ended = status.get_future();
  EXPECT_EQ(health(server.port).status, 200u);

  HttpReply r;
  // Polls four times a second and gives up after 60 s, in which case the last answer is still 200
  // and the checks below fail.
  while (std::chrono::steady_clock::now() < submitted + std::chrono::seconds(60)) {
    r = health(server.port);
    if (r.status != 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const auto unhealthy_after = std::chrono::steady_clock::now() - submitted;
  EXPECT_EQ(r.status, 503u);
  EXPECT_THAT(r.body, MatchesRegex("Impressão travada há [0-9]+ s\\."));
  // The server must not raise the alarm early: a long but moving print stays healthy up to this
  // limit.
  EXPECT_GE(unhealthy_after, stuck_after(stall));
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the job had ended before the server was found stuck";

  // Lets the rest of the job through at full speed. The job then succeeds with nothing lost, so
  // being reported as stuck did not cancel it.
  printer.trickle(false);
  EXPECT_EQ(ended.get(), "Realizada com sucesso.");
  EXPECT_EQ(printer.wait_for_bytes(size).size(), size);
  r = health(server.port);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "OK");
}

// A port whose socket stops listening under the server makes it unhealthy
// (the other transport goes on serving) until a restart opens it again.
TEST(HttpHealth, APortThatStoppedListeningIsUnhealthy) {
  TempDir dir;
  SettingsStore store;
  store.publish(test::raw_settings(dir.file("out.txt")));
  PrintEngine engine{nullptr};
  // Unlike the other servers here, this one also runs the TCP transport, because one port has to
  // fail while the other goes on answering.
  TServerContainer1 container(store, engine, deployment_tcp_transport(dir.folder()));
  const unsigned short http = free_port();
  // free_port closes its socket before returning, so two calls may give the same number. The two
  // transports need different ports, hence the retry.
  unsigned short tcp = free_port();
  while (tcp == http) tcp = free_port();
  container.set_ports(tcp, tcp, http);
  container.DSServer1.Start();
  EXPECT_EQ(health(http).status, 200u);

  const int fd = listening_descriptor(tcp);
  ASSERT_GE(fd, 0);
  // On Linux, shutting down a listening socket takes it out of the listening state while the
  // descriptor stays open. The server still holds what looks like its socket, so it has to check
  // the state to notice.
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  HttpReply r = health(http);
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "Porta TCP fora do ar.");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  // Its failing accepts pause as when descriptors run out: a second of
  // a network thread trying again at once would take most of a second of
  // processor time, a paused one a few milliseconds.
  const auto cpu = [] {
    // Adds user and system time of the whole process, since a loop of failing accepts spends much
    // of its time in the kernel.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Process time is compared with one second of real time: 200 ms leaves room for normal
  // background work but not for a thread that never rests.
  EXPECT_LT(cpu() - before, std::chrono::milliseconds(200)) << "accepting on the dead port spins";
  EXPECT_EQ(curl(q("http://127.0.0.1:" + std::to_string(http) +
                   "/datasnap/rest/TServerMethods1/print_texto/USER/PASS/" + kA))
                .body,
            kOk);

  container.DSServer1.Stop();
  container.DSServer1.Start();
  // Only a restart opens a new listening socket; until then the port stays down and the server
  // unhealthy.
  EXPECT_EQ(health(http).body, "OK");
}

namespace {

// The sample of `name` with exactly `labels` in the metrics' text, or -1.
double metric(const std::string& text, const std::string& name_and_labels) {
  // The added space ends the key, so a name that is merely the beginning of a longer one does not
  // match, and the labels have to be given complete and in the order the server writes them.
  const std::string key = name_and_labels + " ";
  for (std::size_t at = 0; at < text.size();) {
    // The last line may lack a newline. find then returns npos, and the minimum brings the end
    // back to the size of the text.
    const auto end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with(key)) return std::stod(std::string(line.substr(key.size())));
    at = end + 1;
  }
  // Works as "not found" because the values looked up in these tests are counts, sizes and times,
  // none of which is negative.
  return -1;
}

std::string user_password(const std::string& credentials) {
  return "-u " + q(credentials) + " ";
}

// A server whose monitoring login is "monitor" with the password "olho".
struct MonitoredServer : Server {
  explicit MonitoredServer(std::string device) : Server(std::move(device)) {
    // The base class has already started the server, so it is stopped while the login source is
    // installed and then started again with it.
    container->DSServer1.Stop();
    // The container gets a function instead of a fixed login, and what it returns holds a hash of
    // the password, not the password itself.
    container->set_monitor_login_source([] {
      return std::make_shared<const MonitorLogin>("monitor", hash_password("olho", 1000));
    });
    container->DSServer1.Start();
  }
  std::string metrics_text() {
    return curl(user_password("monitor:olho") + q(url("/quenmar/metricas"))).body;
  }
};

// promtool's verdict on a metrics text; nothing when promtool is missing.
std::optional<std::string> promtool_check(const std::string& text, const TempDir& dir) {
  // The tool is optional: without it the callers skip this check, so the tests also run on
  // machines that do not have it.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  test::write_file(dir.file("metricas.txt"), text);
  const std::string out = dir.file("promtool.txt");
  const int status = std::system(
      ("promtool check metrics < " + dir.file("metricas.txt") + " > " + out + " 2>&1").c_str());
  if (status == 0) return std::string("ok");
  // Returns the tool's own output, so the failure message names the metric it objects to.
  return "falhou: " + read_file(out);
}

}  // namespace

// The monitoring login reads the journal and the metrics, and nothing else;
// the server's login reads them too. Refusals are counted by transport.
TEST(HttpMetrics, MonitoringLoginReadsOnlyTheMonitoringRoutes) {
  TempDir dir;
  MonitoredServer server(dir.file("out.txt"));
  struct Row {
    std::string verb, path, credentials;  // credentials empty: none sent
    unsigned status;
  } rows[] = {
      {"GET", "/quenmar/metricas", "monitor:olho", 200},
      {"GET", "/quenmar/metricas", "USER:PASS", 200},
      {"GET", "/quenmar/trabalhos", "monitor:olho", 200},
      {"GET", "/quenmar/metricas", "monitor:olhos", 401},
      {"GET", "/quenmar/metricas", "USER:olho", 401},
      {"GET", "/quenmar/metricas", "", 401},
      {"GET", "/quenmar/status", "monitor:olho", 401},
      {"POST", "/quenmar/teste", "monitor:olho", 401},
      {"POST", "/quenmar/trabalhos/1/reimprimir", "monitor:olho", 401},
      {"POST", "/quenmar/metricas", "monitor:olho", 405},
  };
  // Counted along with the rows instead of being written as a number, so a new row cannot put the
  // expected total out of step.
  int refused = 0;
  for (const auto& r : rows) {
    HttpReply reply =
        curl("-X " + r.verb + " " + (r.credentials.empty() ? "" : user_password(r.credentials)) +
             q(server.url(r.path)));
    EXPECT_EQ(reply.status, r.status) << r.verb << " " << r.path << " " << r.credentials;
    // A request without credentials is answered 401 but is not a refused login. Of the six rows
    // with 401, five send credentials, so the counter has to show 5.
    if (r.status == 401 && !r.credentials.empty()) ++refused;
    if (r.status == 200 && r.path == "/quenmar/metricas") {
      EXPECT_EQ(reply.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    }
  }
  // The test print and the reprint were asked for with the monitoring login, so an untouched
  // output file shows that neither was carried out.
  EXPECT_EQ(read_file(dir.file("out.txt")), "") << "the monitoring login printed nothing";
  const std::string text = server.metrics_text();
  EXPECT_EQ(metric(text, R"(quenmar_refused_credentials_total{transporte="HTTP"})"), refused)
      << text;
  EXPECT_EQ(metric(text, R"(quenmar_refused_credentials_total{transporte="TCP"})"), 0);
}

// Jobs by outcome, their durations and bytes, the queue, connections,
// sessions, the build and the process, as promtool accepts them.
TEST(HttpMetrics, CountsJobsBytesAndTheProcess) {
  TempDir dir;
  MonitoredServer server(dir.file("out.txt"));
  const std::string print = "/datasnap/rest/TServerMethods1/print_texto/USER/";
  ASSERT_EQ(curl(q(server.url(print + "PASS/" + kA + "/"))).body, kOk);
  // Measured after exactly one print, while the file holds that job alone. Later prints replace
  // the content, so the file could not give the total.
  const std::size_t job_bytes = read_file(dir.file("out.txt")).size();
  ASSERT_GT(job_bytes, 0u);
  // Brings the successful jobs to three, each printing the same number of bytes.
  for (int i = 0; i < 2; ++i) curl(q(server.url(print + "PASS/" + kA + "/")));
  // A value that cannot be decoded ends as a failed job; a wrong password is no job.
  EXPECT_THAT(curl(q(server.url(print + "PASS/QQ%25/"))).body, HasSubstr("Erro: "));
  // Refused before a job is made, so it appears in the refused credentials and not among the
  // failed jobs.
  EXPECT_THAT(curl(q(server.url(print + "senha/" + kA + "/"))).body, HasSubstr("Erro: "));

  const std::string text = server.metrics_text();
  // The start of a series name up to its last label. The checks append the outcome and the closing
  // brace to get the full key.
  const std::string jobs =
      R"(quenmar_jobs_total{transporte="HTTP",metodo="print_texto",modo="termica",resultado=)";
  EXPECT_EQ(metric(text, jobs + R"("sucesso"})"), 3) << text;
  EXPECT_EQ(metric(text, jobs + R"("erro"})"), 1);
  EXPECT_EQ(
      metric(
          text,
          R"(quenmar_jobs_total{transporte="TCP",metodo="print_texto",modo="termica",resultado="sucesso"})"),
      0)
      << "known series are there from the start";
  // Three successes and one failure: a failed job has a duration too. The +Inf bucket is
  // cumulative and must therefore equal the count.
  EXPECT_EQ(metric(text, R"(quenmar_job_duration_seconds_count{modo="termica"})"), 4);
  EXPECT_EQ(metric(text, R"(quenmar_job_duration_seconds_bucket{modo="termica",le="+Inf"})"), 4);
  EXPECT_EQ(metric(text, R"(quenmar_job_duration_seconds_count{modo="grafica"})"), 0);
  // The failed job sent nothing to the device, so the total is three times the size of the one
  // measured above.
  EXPECT_EQ(metric(text, "quenmar_printed_bytes_total"), 3.0 * job_bytes);
  EXPECT_EQ(metric(text, "quenmar_queue_jobs"), 0);
  EXPECT_GE(metric(text, R"(quenmar_connections{transporte="HTTP"})"), 1) << "this request's";
  // Each curl call opens its own connection: five print requests and the one that fetched these
  // metrics make six.
  EXPECT_GE(metric(text, R"(quenmar_connections_accepted_total{transporte="HTTP"})"), 6);
  EXPECT_GE(metric(text, R"(quenmar_sessions{transporte="HTTP"})"), 1);
  EXPECT_EQ(metric(text, R"(quenmar_refused_credentials_total{transporte="HTTP"})"), 1);
  EXPECT_THAT(
      text,
      MatchesRegex(
          R"((.|\n)*quenmar_build_info\{versao="[0-9]+\.[0-9]+\.[0-9]+",edicao="linux"\} 1(.|\n)*)"));
  EXPECT_GT(metric(text, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(metric(text, "process_open_fds"), 3);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = metric(text, "process_start_time_seconds");
  // A second of slack on top, since the start time and the current time may be rounded
  // differently.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 24 * 3600) << "this test's process started today";
  EXPECT_EQ(text.find("quenmar_printer_state"), std::string::npos)
      << "no state before the printer was asked";
  if (const auto verdict = promtool_check(text, dir)) {
    EXPECT_EQ(*verdict, "ok") << text;
  }
}

// The printer's state as it last answered, a gauge per state.
TEST(HttpMetrics, PrinterStateFromItsLastAnswer) {
  // Declared before the server, so it is still there when the server shuts down.
  test::FakeNetworkPrinter printer;
  printer.set_state(test::FakeState::paper_end);
  TempDir dir;
  MonitoredServer server(printer.address());
  test::update_settings(server.store, [](Settings& s) { s.vtipo_impressora = "EPSON"; });
  // Asks the printer for its state. The metrics repeat the last answer and do not ask by
  // themselves, so without this call there would be no state to show.
  EXPECT_EQ(server.engine.status(server.store.snapshot()).status.state, PrinterState::paper_end);
  const std::string text = server.metrics_text();
  const std::string at =
      R"(quenmar_printer_state{impressora=")" + printer.address() + R"(",estado=)";
  // One gauge per state with the current one at 1 and the others at 0, so a state that ended goes
  // back to 0 instead of keeping its old value.
  EXPECT_EQ(metric(text, at + R"("sem papel"})"), 1) << text;
  EXPECT_EQ(metric(text, at + R"("pronta"})"), 0);
  EXPECT_EQ(metric(text, at + R"("desconhecido"})"), 0);
  if (const auto verdict = promtool_check(text, dir)) {
    EXPECT_EQ(*verdict, "ok") << text;
  }

  printer.set_state(test::FakeState::ready);
  // The printer's change reaches the metrics through this query; the result is not needed here,
  // just the fact that it was asked.
  server.engine.status(server.store.snapshot());
  EXPECT_EQ(metric(server.metrics_text(), at + R"("pronta"})"), 1);
}

TEST(HttpMetrics, LabelValuesAreEscaped) {
  // Backslash, double quote and newline are the three characters that the Prometheus text format
  // escapes in label values. The rows are raw strings, so two backslashes in a value appear as
  // four in the expected text.
  const std::pair<std::string, std::string> rows[] = {
      {"tcp://10.0.0.5", "tcp://10.0.0.5"},
      {R"(\\caixa\TERMICA)", R"(\\\\caixa\\TERMICA)"},
      {"a\"b", R"(a\"b)"},
      {"linha\nnova", R"(linha\nnova)"},
      {"pouco papel", "pouco papel"},
  };
  for (const auto& [value, escaped] : rows) EXPECT_EQ(prometheus_label_value(value), escaped);
}
