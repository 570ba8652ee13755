// Both transports of the Windows edition on loopback, under Wine: the HTTP
// service and the TCP transport (PC1 and zlib) print through the container,
// with this project's clients; a port held by another socket is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <winsock2.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <random>

#include "platform/errors.hpp"
#include "printing/print_engine.hpp"
#include "server/http/http_client.hpp"
#include "server/print_value.hpp"
#include "server/server_container.hpp"
#include "server/tcp/tcp_client.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using ::testing::StartsWith;

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

constexpr const char* kOk = "Realizada com sucesso.";

bool port_free(unsigned short port) {
  asio::io_context io;
  Tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(Tcp::v4(), ec);
  if (!ec) a.bind(Tcp::endpoint(Tcp::v4(), port), ec);
  return !ec;
}

// A Porta whose HTTP port and TCP port ("1" + Porta) are both free now.
std::string free_porta() {
  std::random_device seed;
  std::mt19937 gen(seed());
  for (;;) {
    const int p = std::uniform_int_distribution<int>(1025, 5999)(gen);
    if (port_free(static_cast<unsigned short>(p)) &&
        port_free(static_cast<unsigned short>(std::stoi("1" + std::to_string(p)))))
      return std::to_string(p);
  }
}

}  // namespace

TEST(WindowsTransports, BothPrintTheSameBytesAndCheckTheCredentials) {
  TempDir dir;
  SettingsHolder holder(nullptr, nullptr, dir.path().string() + "\\");
  const std::string printer = dir.file("recibo.prn");
  const std::string porta = free_porta();
  Settings s;
  s.Porta = porta;
  s.Usuario = "USER";
  s.Senha = "PASS";
  s.op_impr = "1";
  s.vimpressora = printer;
  s.vtipo_impressora = "EPSON";
  s.condensa = "N";
  s.corta = "N";
  holder.store().publish(s);
  PrintEngine engine;
  TServerContainer1 container(holder.store(), engine, deployment_tcp_transport(holder.Dir));
  holder.set_port_target(&container);
  holder.arruma_porta();
  container.DSServer1.Start();
  ASSERT_TRUE(container.DSServer1.Started());
  const auto http = static_cast<unsigned short>(std::stoi(porta));
  const auto tcp = static_cast<unsigned short>(std::stoi("1" + porta));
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
  const std::string porta = free_porta();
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
