// Both transports of the Windows edition on loopback, under Wine: the HTTP
// service and the TCP transport (PC1 and zlib) print through the container,
// with this project's clients; a port held by another socket is refused;
// hostile requests and repeated wrong passwords get the Linux edition's
// answers; the clients give up on a server that never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "client/http_client.hpp"
#include "client/tcp_client.hpp"
#include "platform/errors.hpp"
#include "printing/print_engine.hpp"
#include "protocol/print_value.hpp"
#include "server/server_container.hpp"
#include "support/ports.hpp"
#include "support/settings_support.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using ::testing::StartsWith;

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

constexpr const char* kOk = "Realizada com sucesso.";

// Sends `bytes` on a new connection from 127.0.0.1 and returns what comes
// back until the server closes it (or 60 s pass).
std::string raw_exchange(unsigned short port, const std::string& bytes) {
  asio::io_context io;
  Tcp::socket socket(io);
  socket.connect(Tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  std::string in;
  std::array<char, 4096> buffer;
  std::function<void()> read = [&] {
    socket.async_read_some(asio::buffer(buffer),
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             in.append(buffer.data(), n);
                             if (!ec) read();
                           });
  };
  // The server may answer and close before it has read everything.
  asio::async_write(socket, asio::buffer(bytes),
                    [](const boost::system::error_code&, std::size_t) {});
  read();
  io.run_for(std::chrono::seconds(60));
  return in;
}

// A container serving `printer` on free ports with user USER, password PASS.
struct Served {
  explicit Served(const std::string& printer)
      : holder(nullptr, nullptr, dir.path().string() + "\\") {
    porta = std::to_string(test::free_porta());
    Settings s = test::raw_settings(printer);
    s.Porta = porta;
    holder.store().publish(s);
    container = std::make_unique<TServerContainer1>(holder.store(), engine,
                                                    deployment_tcp_transport(holder.Dir));
    holder.set_port_target(container.get());
    holder.arruma_porta();
    container->DSServer1.Start();
  }
  ~Served() { container->DSServer1.Stop(); }
  unsigned short http() const { return static_cast<unsigned short>(std::stoi(porta)); }
  unsigned short tcp() const { return static_cast<unsigned short>(std::stoi("1" + porta)); }

  TempDir dir;
  SettingsHolder holder;
  PrintEngine engine;
  std::string porta;
  std::unique_ptr<TServerContainer1> container;
};

// Runs quenmar-print.exe (beside this test) with `args`: its exit code; 99
// when it was still running after 60 s.
DWORD run_quenmar_print(const std::wstring& args) {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring program(self, n);
  program = program.substr(0, program.find_last_of(L"\\/") + 1) + L"quenmar-print.exe";
  std::wstring command = L"\"" + program + L"\" " + args;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process))
    return 98;
  DWORD code = 0;
  if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0)
    ::TerminateProcess(process.hProcess, 99);
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return code;
}

}  // namespace

TEST(WindowsTransports, BothPrintTheSameBytesAndCheckTheCredentials) {
  TempDir out;
  const std::string printer = out.file("recibo.prn");
  Served served(printer);
  TServerContainer1& container = *served.container;
  ASSERT_TRUE(container.DSServer1.Started());
  const auto http = served.http();
  const auto tcp = served.tcp();
  EXPECT_EQ(container.tcp_port(), tcp);

  const std::string text = "Olá, ação € \r\nlinha 2";
  const std::string bytes = "Ol\xE1, a\xE7\xE3o \x80 \r\nlinha 2\r\n";
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "updateprint_json" : "print_texto");
    EXPECT_EQ(http_print("127.0.0.1", http, "USER", "PASS", text, json).text, kOk);
    EXPECT_EQ(read_file(printer), bytes);
    quenmar::test::write_file(printer, "");
    TcpClient client("127.0.0.1", tcp, "USER", "PASS");
    boost::json::object carrier;
    carrier["texto"] = encode_print_value(text);
    EXPECT_EQ(json ? client.updateprint_json("USER", "PASS", carrier)
                   : client.print_texto("USER", "PASS", encode_print_value(text)),
              kOk);
    client.close();
    EXPECT_EQ(read_file(printer), bytes);
    quenmar::test::write_file(printer, "");
  }
  // A long receipt: the TCP messages go compressed, the HTTP value in the path.
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "linha " + std::to_string(i) + "\r\n";
  EXPECT_EQ(http_print("127.0.0.1", http, "USER", "PASS", long_text, false).text, kOk);
  EXPECT_EQ(read_file(printer).size(), long_text.size());
  TcpClient big("127.0.0.1", tcp, "USER", "PASS");
  EXPECT_EQ(big.print_texto("USER", "PASS", encode_print_value(long_text)), kOk);
  big.close();
  EXPECT_EQ(read_file(printer), long_text);

  // Wrong credentials: HTTP answers an error text, TCP refuses the connection.
  EXPECT_THAT(http_print("127.0.0.1", http, "USER", "pass", "X", false).text, StartsWith("Erro: "));
  EXPECT_THROW(TcpClient("127.0.0.1", tcp, "USER", "pass"), std::exception);
  EXPECT_EQ(read_file(printer), long_text);
  container.DSServer1.Stop();
  EXPECT_FALSE(container.DSServer1.Started());
}

TEST(WindowsTransports, APortHeldByAnotherSocketIsRefusedAndNothingOpens) {
  TempDir dir;
  SettingsStore store;
  PrintEngine engine;
  TServerContainer1 container(store, engine);
  const std::string porta = std::to_string(test::free_porta());
  const auto http = static_cast<unsigned short>(std::stoi(porta));
  // Held the way most programs hold a port: no address reuse of their own.
  asio::io_context io;
  Tcp::acceptor holder(io, Tcp::endpoint(Tcp::v4(), http), false);
  container.set_ports(std::stoi("1" + porta), std::stoi("1" + porta), http);
  try {
    container.DSServer1.Start();
    FAIL() << "started on a port in use";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Não foi possível abrir a porta " + porta +
                                     " (HTTP): " + native_message(WSAEADDRINUSE)));
  }
  EXPECT_FALSE(container.DSServer1.Started());
  holder.close();
  container.DSServer1.Start();
  EXPECT_TRUE(container.DSServer1.Started());
  container.DSServer1.Stop();
}

TEST(WindowsTransports, HostileRequestsGetTheirAnswersAndServingGoesOn) {
  TempDir out;
  const std::string printer = out.file("recibo.prn");
  Served served(printer);
  ASSERT_TRUE(served.container->DSServer1.Started());
  // A small bound on the bytes held for requests.
  served.container->set_max_held_bytes(1024 * 1024);
  const std::string path = "/datasnap/rest/TServerMethods1/print_texto/USER/PASS/QQ%253D%253D/";
  const struct {
    const char* name;
    std::string request;
    std::string status;
  } rows[] = {
      {"a header line the parser cannot hold",
       "GET " + path + " HTTP/1.1\r\nHost: x\r\nX-Grande: " + std::string(64 * 1024, 'a') +
           "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 431"},
      {"a body past the bound",
       "POST /datasnap/rest/TServerMethods1/%22updateprint_json%22/USER/PASS/ HTTP/1.1\r\n"
       "Host: x\r\nContent-Type: text/plain\r\nContent-Length: 2097152\r\n\r\n",
       "HTTP/1.1 503"},
      {"a good print", "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_THAT(raw_exchange(served.http(), r.request), StartsWith(r.status));
    EXPECT_EQ(http_print("127.0.0.1", served.http(), "USER", "PASS", "ainda aqui", false).text,
              kOk);
  }
  EXPECT_EQ(read_file(printer), "ainda aqui\r\n");
}

TEST(WindowsTransports, PasswordChecksFromOneAddressTakeTurns) {
  TempDir out;
  const std::string printer = out.file("recibo.prn");
  Served served(printer);
  ASSERT_TRUE(served.container->DSServer1.Started());
  // Both transports count in one pace: five checks at once, then one a
  // second, so the sixth to the eighth wait a second each (a load only makes
  // it longer).
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    EXPECT_THAT(http_print("127.0.0.1", served.http(), "USER", "errada", "x", false).text,
                StartsWith("Erro: "))
        << i;
    EXPECT_THROW(TcpClient("127.0.0.1", served.tcp(), "USER", "errada"), std::exception) << i;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500))
      << "the wrong passwords were checked at once";
  // The right password from the same address waits its turn, and prints.
  EXPECT_EQ(http_print("127.0.0.1", served.http(), "USER", "PASS", "certa", false).text, kOk);
  EXPECT_EQ(read_file(printer), "certa\r\n");
}

// A server that takes the connection and never answers: both clients give
// up after their answer time-out with the Portuguese reason, and
// quenmar-print.exe ends with its own exit code.
TEST(WindowsClients, GiveUpOnAServerThatNeverAnswers) {
  asio::io_context io;
  // Listens, never accepts: the system completes the handshakes.
  Tcp::acceptor silent(io, Tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const unsigned short port = silent.local_endpoint().port();
  const std::string reason =
      "Tempo esgotado: o servidor não respondeu em 1 s (servidor 127.0.0.1:" +
      std::to_string(port) + ")";
  const auto expect_timeout = [&](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "answered";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(ETIMEDOUT, errno_category()));
      EXPECT_EQ(std::string(e.what()), reason);
    }
  };
  ClientTimeouts timeouts;
  timeouts.answer = std::chrono::seconds(1);
  expect_timeout([&] { http_print("127.0.0.1", port, "USER", "PASS", "x", false, timeouts); });
  expect_timeout([&] { http_status("127.0.0.1", port, "USER", "PASS", timeouts); });
  TcpClientOptions options;
  options.timeout = std::chrono::seconds(1);
  expect_timeout([&] { TcpClient("127.0.0.1", port, "USER", "PASS", options); });

  EXPECT_EQ(run_quenmar_print(L"--porta " + std::to_wstring(port) +
                              L" --usuario USER --senha PASS --status --tempo-resposta 1"),
            6u);
}

// --status: a state the program does not know is "desconhecido" (5), never
// one that stops jobs (4).
TEST(WindowsClients, AnUnknownPrinterStateIsUnknown) {
  asio::io_context io;
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  std::mutex mutex;
  std::string body;
  bool stop = false;
  // Answers one request at a time with `body`, until told to stop.
  std::thread server([&] {
    for (;;) {
      boost::system::error_code ec;
      Tcp::socket c = acceptor.accept(ec);
      const std::lock_guard lock(mutex);
      if (ec || stop) return;
      asio::streambuf request;
      asio::read_until(c, request, "\r\n\r\n", ec);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      asio::write(c, asio::buffer(answer), ec);
    }
  });
  const std::pair<const char*, DWORD> rows[] = {
      {"pronta", 0}, {"sem papel", 4}, {"desconhecido", 5}, {"aquecendo", 5}};
  for (const auto& [estado, code] : rows) {
    {
      const std::lock_guard lock(mutex);
      body = std::string(R"({"impressora":"COM1","modo":"termica","modelo":"EPSON","estado":")") +
             estado + R"(","verificar_status":true})";
    }
    EXPECT_EQ(run_quenmar_print(L"--porta " + std::to_wstring(port) +
                                L" --usuario USER --senha PASS --status"),
              code)
        << estado;
  }
  {
    const std::lock_guard lock(mutex);
    stop = true;
  }
  // One more connection wakes the accept.
  Tcp::socket wake(io);
  wake.connect(acceptor.local_endpoint());
  server.join();
}
