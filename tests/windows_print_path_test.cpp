// The raw print path on Windows, under Wine: CreateFileW on the printer path
// as users give it (a file, a device such as LPT1, a shared printer
// \\HOST\SHARE, a named pipe), created and truncated, one writer at a time,
// and a device that stops taking data fails within the stall time.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <random>
#include <thread>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/wide_win32.hpp"
#include "printing/print_engine.hpp"
#include "protocol/print_value.hpp"
#include "server/server_methods.hpp"
#include "support/settings_support.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using quenmar::test::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr const char* kOk = "Realizada com sucesso.";
constexpr const char* kOpenFailure = "Erro: Ao abrir dispositivo de impressao.\r";

// A server with settings filled by hand, printing raw to `printer`.
struct Server {
  explicit Server(const std::string& printer, std::string model = "EPSON",
                  std::chrono::milliseconds stall = std::chrono::seconds(30))
      : engine(make_system_page_printer(), stall) {
    store.publish(test::raw_settings(printer, std::move(model), true, true));
  }
  std::string print(const std::string& text) {
    return TServerMethods1(store, engine).print_texto("USER", "PASS", encode_print_value(text));
  }
  SettingsStore store;
  PrintEngine engine;
};

// The whole EPSON job for the text "X": condensed on, the line, condensed
// off, the cut.
const std::string kEpsonX = "\x1BM1\x0F\r\nX\r\n\x1BM0\x1Bm";

// A named pipe standing in for a printer: a thread accepts one client and
// collects what it writes until it closes (or never reads, when stuck).
class PipePrinter {
 public:
  explicit PipePrinter(bool reading = true, DWORD buffer = 4096) {
    std::random_device seed;
    path_ = "\\\\.\\pipe\\quenmar-test-" + std::to_string(seed());
    pipe_ = ::CreateNamedPipeW(widen(path_).c_str(), PIPE_ACCESS_INBOUND,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, buffer, buffer,
                               0, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) throw last_error_failure(path_);
    if (reading)
      reader_ = std::thread([this] {
        ::ConnectNamedPipe(pipe_, nullptr);
        char chunk[4096];
        DWORD n = 0;
        while (::ReadFile(pipe_, chunk, sizeof chunk, &n, nullptr) && n > 0) data_.append(chunk, n);
        done_ = true;
      });
  }
  ~PipePrinter() {
    if (reader_.joinable()) reader_.join();
    ::CloseHandle(pipe_);
  }
  const std::string& path() const { return path_; }
  // What the client wrote, once it closed the pipe.
  std::string data() {
    if (reader_.joinable()) reader_.join();
    return data_;
  }

 private:
  std::string path_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::thread reader_;
  std::string data_;
  std::atomic<bool> done_{false};
};

// A raw-port printer on `acceptor`: takes one connection and reads it to
// the client's end into `received`, then closes in turn.
std::thread raw_port_printer(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                             std::string& received) {
  return std::thread([&io, &acceptor, &received] {
    boost::asio::ip::tcp::socket s(io);
    acceptor.accept(s);
    boost::system::error_code ec;
    char chunk[4096];
    while (!ec) received.append(chunk, s.read_some(boost::asio::buffer(chunk), ec));
    s.close(ec);
  });
}

}  // namespace

TEST(WindowsRawPrinting, WholeJobsReachAFileByteForByteAndEachPrintReplacesIt) {
  TempDir dir;
  const std::string path = dir.file("recibo.prn");
  Server server(path);
  EXPECT_EQ(server.print("X"), kOk);
  EXPECT_EQ(read_file(path), kEpsonX);
  server.store.publish([&] {
    Settings s = *server.store.snapshot();
    s.vtipo_impressora = "BEMATECH";
    return s;
  }());
  EXPECT_EQ(server.print("ação"), kOk);
  EXPECT_EQ(read_file(path), std::string("\x1D\xF9(0\x0F\r\n"
                                         "a\xE7\xE3o\r\n"
                                         "\x12\r\n"
                                         "\x1Bw\r\n"));
}

TEST(WindowsRawPrinting, ACharacterTableConvertsWithTheSystemsConversion) {
  TempDir dir;
  const std::string path = dir.file("recibo.prn");
  Server server(path);
  const struct {
    const char* model;
    int table;
    std::string bytes;
  } rows[] = {
      {"EPSON", 850, "\x1Bt\x02\x1BM1\x0F\r\na\x87\xC6o\r\n\x1BM0\x1Bm"},
      {"EPSON", 860, "\x1Bt\x03\x1BM1\x0F\r\na\x87\x84o\r\n\x1BM0\x1Bm"},
      {"EPSON", 1252, "\x1Bt\x10\x1BM1\x0F\r\na\xE7\xE3o\r\n\x1BM0\x1Bm"},
      {"BEMATECH", 850, "\x1D\xF9(0\x0F\r\na\x87\xC6o\r\n\x12\r\n\x1Bw\r\n"},
  };
  for (const auto& r : rows) {
    Settings s = *server.store.snapshot();
    s.vtipo_impressora = r.model;
    s.tabela_caracteres = r.table;
    server.store.publish(s);
    EXPECT_EQ(server.print("ação"), kOk);
    EXPECT_EQ(read_file(path), r.bytes) << r.model << " " << r.table;
  }
  // The test receipt through the same path.
  ASSERT_EQ(server.engine.print_test_receipt(server.store.snapshot()), kOk);
  EXPECT_THAT(read_file(path), HasSubstr("\r\nTESTE DE IMPRESS\xC7O\r\n"));
}

TEST(WindowsRawPrinting, NamedPipeReceivesTheJob) {
  PipePrinter printer;
  Server server(printer.path());
  EXPECT_EQ(server.print("A\r\nB\n"), kOk);
  EXPECT_EQ(printer.data(), "\x1BM1\x0F\r\nA\r\nB\r\n\x1BM0\x1Bm");
}

// tools/with-wine.sh maps LPT1 and a share \\127.0.0.1\quenmar of the prefix
// to Linux files; the test reads back what reached them.
TEST(WindowsRawPrinting, DeviceAndSharedPrinterPaths) {
  struct Row {
    const char* variable;  // names the Windows path
    const char* readback;  // names where its bytes land, as a Windows path
  } rows[] = {{"QUENMAR_TEST_LPT", "QUENMAR_TEST_LPT_FILE"},
              {"QUENMAR_TEST_SHARE_PRINTER", "QUENMAR_TEST_SHARE_FILE"}};
  for (const auto& row : rows) {
    const char* printer = std::getenv(row.variable);
    const char* readback = std::getenv(row.readback);
    if (!printer || !readback) GTEST_SKIP() << row.variable << " unset (see tools/with-wine.sh)";
    SCOPED_TRACE(printer);
    write_file(readback, "restos de um trabalho anterior, mais longo que o novo");
    Server server(printer);
    EXPECT_EQ(server.print("X"), kOk);
    EXPECT_EQ(read_file(readback), kEpsonX);
  }
}

TEST(WindowsRawPrinting, AStalledDeviceTimesOutAndTheNextJobRuns) {
  // The pipe's buffer fills and nobody reads: the write waits in vain.
  PipePrinter stuck(false, 1024);
  TempDir dir;
  Server server(stuck.path(), "EPSON", std::chrono::milliseconds(500));
  const std::string status = server.print(std::string(256 * 1024, 'x'));
  EXPECT_EQ(status, "Erro: Tempo esgotado (" + stuck.path() + ")");
  server.store.publish([&] {
    Settings s = *server.store.snapshot();
    s.vimpressora = dir.file("outro.prn");
    return s;
  }());
  EXPECT_EQ(server.print("X"), kOk);
  EXPECT_EQ(read_file(dir.file("outro.prn")), kEpsonX);
}

TEST(WindowsRawPrinting, APathHeldByAnotherWriterIsWaitedForThenRefusedUntouched) {
  TempDir dir;
  const std::string path = dir.file("recibo.prn");
  write_file(path, "de outro programa");
  Server server(path, "EPSON", std::chrono::milliseconds(300));
  {
    File other(path, FileOpen::write);
    const std::string status = server.print("X");
    EXPECT_THAT(status, StartsWith(kOpenFailure));
    EXPECT_EQ(status, kOpenFailure + native_message(ERROR_SHARING_VIOLATION) + " (" + path + ")");
    EXPECT_EQ(read_file(path), "de outro programa");
  }
  EXPECT_EQ(server.print("X"), kOk);
  EXPECT_EQ(read_file(path), kEpsonX);
}

TEST(WindowsRawPrinting, FailuresAnswerErroTexts) {
  TempDir dir;
  struct Row {
    std::string printer;
    std::string status;
  } rows[] = {
      {dir.file("nada\\recibo.prn"), kOpenFailure + native_message(ERROR_PATH_NOT_FOUND) + " (" +
                                         dir.file("nada\\recibo.prn") + ")"},
      {"\\\\.\\pipe\\quenmar-nenhum",
       kOpenFailure + native_message(ERROR_FILE_NOT_FOUND) + " (\\\\.\\pipe\\quenmar-nenhum)"},
      {"C:\\" + std::string(300, 'a'),
       "Erro: Caminho da impressora longo demais (303 bytes; o máximo é 259)."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.printer);
    Server server(row.printer);
    EXPECT_EQ(server.print("X"), row.status);
  }
  // A value that cannot be decoded still opens (so empties) a file first.
  const std::string path = dir.file("vazio.prn");
  write_file(path, "antigo");
  Server server(path);
  const std::string status =
      TServerMethods1(server.store, server.engine).print_texto("USER", "PASS", "QQ%");
  EXPECT_THAT(status, StartsWith("Erro: "));
  EXPECT_EQ(read_file(path), "");
}

// A network printer on 127.0.0.1: a job succeeds once the printer has read
// it to the end and closed the connection in turn, and a printer that keeps
// the connection open past the stall time-out (a connection left in its
// queue of new connections, unread) fails it. (A reset after the job was
// taken fails it too on Windows, where recv reports it; Wine reports a reset
// as an orderly close, recv returning 0 with no error, so that case is
// tested on Linux only.)
TEST(WindowsNetworkPrinting, SuccessOnlyWhenThePrinterClosesAfterTheWholeJob) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  using namespace std::chrono_literals;
  const std::string text(1000, 'r');
  for (const bool accepts : {true, false}) {
    SCOPED_TRACE(accepts ? "reads all and closes" : "never accepts and keeps the connection");
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string address =
        "tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    Server server(address, "EPSON", accepts ? 5s : 500ms);
    std::string received;
    std::thread printer;
    if (accepts) printer = raw_port_printer(io, acceptor, received);
    const std::string status = server.print(text);
    if (printer.joinable()) printer.join();
    if (accepts) {
      EXPECT_EQ(status, kOk);
      EXPECT_EQ(received, "\x1BM1\x0F\r\n" + text + "\r\n\x1BM0\x1Bm");
    } else {
      EXPECT_EQ(status, "Erro: Tempo esgotado: a impressora não encerrou a conexão (" + address +
                            "); o trabalho não será reenviado");
    }
  }
}

// A printer that refuses the connection: the failed connect shows in the
// wait's exception set and is told in Portuguese, and the printer takes the
// next job once it listens.
TEST(WindowsNetworkPrinting, ARefusedConnectionFailsAndTheNextJobPrints) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint endpoint = acceptor.local_endpoint();
  const std::string address = "tcp://127.0.0.1:" + std::to_string(endpoint.port());
  acceptor.close();
  Server server(address);
  EXPECT_EQ(server.print("X"), kOpenFailure + std::string("Conexão recusada (") + address + ")");

  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen();
  std::string received;
  std::thread printer = raw_port_printer(io, acceptor, received);
  EXPECT_EQ(server.print("X"), kOk);
  printer.join();
  EXPECT_EQ(received, kEpsonX);
}
