// Network printers (tcp://HOST[:PORT]), printer status and the status check
// before a job, against fake ESC/POS printers on a real TCP listener and a
// real pseudo-terminal, and through the built service, quenmar-print and curl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/code_page.hpp"
#include "platform/text.hpp"
#include "printing/lines.hpp"
#include "printing/print_engine.hpp"
#include "printing/printer_status.hpp"
#include "protocol/print_value.hpp"
#include "server/server_methods.hpp"
#include "settings/printer_address.hpp"
#include "support/desktop_support.hpp"
#include "support/fake_printer.hpp"
#include "support/fifo_printer.hpp"
#include "support/http_test_client.hpp"
#include "support/settings_support.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using namespace std::chrono_literals;
using quenmar::test::FakeDevicePrinter;
using quenmar::test::FakeNetworkPrinter;
using quenmar::test::FakePrinter;
using quenmar::test::FakeState;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

constexpr const char* kOk = "Realizada com sucesso.";

// A print engine printing raw (user USER, password PASS). The time-outs are
// shorter than the service's, yet long enough for a loaded machine; a test
// of a time-out shortens its own.
struct Printing {
  explicit Printing(std::string printer, std::string model = "EPSON", bool check = false,
                    bool condensed = true, bool cut = true) {
    engine.set_stall_timeout(5s);
    engine.set_connect_timeout(5s);
    engine.set_status_timeout(2s);
    Settings s = test::raw_settings(std::move(printer), std::move(model), condensed, cut);
    s.verificar_status = check;
    store.publish(s);
  }
  void update(const std::function<void(Settings&)>& change) { test::update_settings(store, change); }
  std::string print(const std::string& text) {
    return TServerMethods1(store, engine).print_texto("USER", "PASS", encode_print_value(text));
  }
  StatusReport status() { return engine.status(store.snapshot()); }

  SettingsStore store;
  PrintEngine engine{nullptr};
};

// The bytes an EPSON job with condensed print and cut sends for `text`.
std::string epson_job(const std::string& text) {
  std::string bytes = "\x1BM1\x0F\r\n";
  for (const auto line : split_lines(text)) bytes += to_cp1252(line) + "\r\n";
  return bytes + "\x1BM0\x1Bm";
}

bool ipv6_loopback() {
  try {
    FakeNetworkPrinter probe(false, true);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

TEST(PrinterAddress, NetworkFormsAndRefusals) {
  struct Valid {
    std::string text, host;
    unsigned short port;
    std::string shown;
  } valid[] = {
      {"tcp://192.168.0.50", "192.168.0.50", 9100, "tcp://192.168.0.50:9100"},
      {"tcp://balcao.loja.local:9101", "balcao.loja.local", 9101, "tcp://balcao.loja.local:9101"},
      {"TCP://[fe80::1%eth0]:9100/", "fe80::1%eth0", 9100, "tcp://[fe80::1%eth0]:9100"},
      {" tcp://[::1] ", "::1", 9100, "tcp://[::1]:9100"},
      {"tcp://[::ffff:10.0.0.5]:1", "::ffff:10.0.0.5", 1, "tcp://[::ffff:10.0.0.5]:1"},
      {"tcp://impressora_2:65535", "impressora_2", 65535, "tcp://impressora_2:65535"},
  };
  for (const auto& v : valid) {
    SCOPED_TRACE(v.text);
    const auto a = network_printer_address(v.text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->host, v.host);
    EXPECT_EQ(a->port, v.port);
    EXPECT_EQ(a->text(), v.shown);
  }
  for (const std::string other :
       {"/dev/usb/lp0", "Balcao-PDF", "", "tcpx://a", "tcp:/a", "ttcp://a"})
    EXPECT_FALSE(network_printer_address(other).has_value()) << other;

  const std::pair<std::string, std::string> refused[] = {
      {"tcp://", "falta o nome ou endereço da impressora"},
      {"tcp://:9100", "falta o nome ou endereço da impressora"},
      {"tcp://balcao:0", "a porta deve ser de 1 a 65535"},
      {"tcp://balcao:65536", "a porta deve ser de 1 a 65535"},
      {"tcp://balcao:91a", "a porta deve ser de 1 a 65535"},
      {"tcp://balcao:", "a porta deve ser de 1 a 65535"},
      {"tcp://fe80::1:9100", "um endereço IPv6 vai entre colchetes"},
      {"tcp://[::1", "falta o \"]\" do endereço IPv6"},
      {"tcp://[zz::1]", "endereço IPv6 inválido"},
      {"tcp://[::1]9100", "depois do \"]\" só pode vir \":PORTA\""},
      {"tcp://balcao/fila", "caractere inválido no nome"},
      {"tcp://bal cao", "caractere inválido no nome"},
  };
  for (const auto& [text, why] : refused) {
    try {
      network_printer_address(text);
      ADD_FAILURE() << text << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Endereço de impressora de rede inválido: \"" +
                                           trim_blanks(text) + "\" (" + why +
                                           "; use tcp://HOST ou tcp://HOST:PORTA)");
    }
  }
}

TEST(PrinterStatus, AnswerBytesDecode) {
  struct Row {
    std::string answer;
    PrinterState state;
    std::string reason;  // for "desconhecido"
  } rows[] = {
      {"\x12\x12\x12", PrinterState::ready, ""},
      {"\x12\x12\x1E", PrinterState::paper_near_end, ""},
      {"\x1A\x32\x7E", PrinterState::paper_end, ""},
      {"\x12\x12\x72", PrinterState::paper_end, ""},  // only the end sensor: still no paper
      {"\x1A\x16\x12", PrinterState::cover_open, ""},
      {"\x1A\x36\x7E", PrinterState::cover_open, ""},  // the cover first, then the paper
      {"\x1A\x52\x12", PrinterState::error, ""},
      {"\x1A\x12\x12", PrinterState::offline, ""},
      {"\x52\x1A\x12", PrinterState::ready, ""},  // the feed button's bits count for nothing
      {"", PrinterState::unknown, "a impressora não respondeu à consulta de estado"},
      {"\x12\x12", PrinterState::unknown,
       "a impressora respondeu só em parte à consulta de estado"},
      {std::string("\x10\x04\x01", 3), PrinterState::unknown,
       "a resposta da impressora não é de estado ESC/POS"},
      {"\x12\x12\x93", PrinterState::unknown, "a resposta da impressora não é de estado ESC/POS"},
  };
  for (const auto& r : rows) {
    const PrinterStatus s = decode_status(r.answer);
    EXPECT_EQ(s.state, r.state) << state_text(s.state);
    EXPECT_EQ(s.reason, r.reason);
    EXPECT_EQ(s.bits.has_value(), r.state != PrinterState::unknown);
  }
  const auto bits = *decode_status("\x1A\x32\x7E").bits;
  EXPECT_FALSE(bits.online);
  EXPECT_TRUE(bits.paper_end);
  EXPECT_TRUE(bits.paper_near_end);
  EXPECT_FALSE(bits.cover_open);
  EXPECT_FALSE(bits.error);
}

TEST(NetworkPrinting, BytesMatchAFileTarget) {
  TempDir dir;
  std::unique_ptr<FakeNetworkPrinter> network6;
  if (ipv6_loopback()) network6 = std::make_unique<FakeNetworkPrinter>(false, true);
  // tcp://localhost may try ::1 first: the same port there would take its jobs.
  auto network4 = std::make_unique<FakeNetworkPrinter>();
  if (network6 && network6->port() == network4->port())
    network4 = std::make_unique<FakeNetworkPrinter>();
  FakeNetworkPrinter& network = *network4;
  FakeDevicePrinter device;
  struct Target {
    std::string address;
    FakePrinter* fake;
  };
  std::vector<Target> targets = {
      {network.address(), &network},
      {"tcp://localhost:" + std::to_string(network.port()), &network},
      {device.address(), &device},
  };
  if (network6)
    targets.push_back({network6->address(), network6.get()});
  else
    std::cerr << "note: no IPv6 loopback here, tcp://[::1] not tried\n";

  struct Row {
    const char* model;
    bool condensed;
    bool cut;
    std::string text;
  } rows[] = {
      {"EPSON", true, true, "X"},
      {"BEMATECH", true, true, "ação\r\nlinha 2\n"},
      {"FEASSO", true, true, ""},
      {"DIEBOLD", false, false, std::string("A\rB\n\nC\0D", 9)},
      {"CONTROL_ID", false, true, std::string(100000, 'z') + "\n€"},
  };
  for (const auto& r : rows) {
    Printing file(dir.file("out.prn"), r.model, false, r.condensed, r.cut);
    ASSERT_EQ(file.print(r.text), kOk);
    const std::string expected = read_file(dir.file("out.prn"));
    for (const auto& t : targets) {
      SCOPED_TRACE(std::string(r.model) + " to " + t.address);
      Printing p(t.address, r.model, false, r.condensed, r.cut);
      const std::size_t before = t.fake->data().size();
      EXPECT_EQ(p.print(r.text), kOk);
      EXPECT_EQ(t.fake->wait_for_bytes(before + expected.size()).substr(before), expected);
    }
  }
  // One connection per job on the network printer, each holding one job.
  EXPECT_TRUE(network.wait_for_closed(2 * std::size(rows)));
  EXPECT_EQ(network.connections().size(), 2 * std::size(rows));
}

TEST(NetworkPrinting, CharacterTableSelectionLeadsEachJobOfAnEscPosModel) {
  FakeNetworkPrinter printer;
  const struct {
    const char* model;
    int table;
    std::string bytes;  // "Não" in the table, framed with condensed print and cut
  } rows[] = {
      {"EPSON", 850, "\x1Bt\x02\x1BM1\x0F\r\nN\xC6o\r\n\x1BM0\x1Bm"},
      {"CONTROL_ID", 858, "\x1Bt\x13\x1BM1\x0F\r\nN\xC6o\r\n\x1BM0\x1Bm"},
      {"FEASSO", 860, "\x1Bt\x03\x1B!\x01\x0F\r\nN\x84o\r\n\x12\r\n\x1DV\x01"},
      {"EPSON", 1252, "\x1Bt\x10\x1BM1\x0F\r\nN\xE3o\r\n\x1BM0\x1Bm"},
      {"EPSON", 437, std::string("\x1Bt\x00\x1BM1\x0F\r\nN", 10) + to_code_page("ã", 437) +
                         "o\r\n\x1BM0\x1Bm"},
      // Other makers' commands differ: the conversion only.
      {"BEMATECH", 850, "\x1D\xF9(0\x0F\r\nN\xC6o\r\n\x12\r\n\x1Bw\r\n"},
      {"DARUMA", 860, "\x1Bw0\x0F\r\nN\x84o\r\n\x12\r\n\x1Bm\r\n"},
      {"DIEBOLD", 850, "\x0F\r\nN\xC6o\r\n\x12\r\n\x1Bw\r\n"},
      // No table: as always.
      {"EPSON", 0, "\x1BM1\x0F\r\nN\xE3o\r\n\x1BM0\x1Bm"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.model) + " " + std::to_string(r.table));
    Printing p(printer.address(), r.model);
    p.update([&](Settings& s) { s.tabela_caracteres = r.table; });
    const std::size_t before = printer.data().size();
    ASSERT_EQ(p.print("Não"), kOk);
    EXPECT_EQ(printer.wait_for_bytes(before + r.bytes.size()).substr(before), r.bytes);
  }
}

TEST(NetworkPrinting, FailuresAnswerErroAndNothingIsSentTwice) {
  {  // refused: nothing listens at the printer's port
    FakeNetworkPrinter printer;
    Printing p(printer.address());
    printer.refuse(true);
    EXPECT_EQ(p.print("X"), "Erro: Ao abrir dispositivo de impressao.\rConexão recusada (" +
                                printer.address() + ")");
    printer.refuse(false);
    EXPECT_EQ(p.print("X"), kOk);
    EXPECT_EQ(printer.wait_for_bytes(epson_job("X").size()), epson_job("X"));
  }
  {  // unreachable: the connection is never answered
    test::UnansweredPort port;
    const std::string address = "tcp://127.0.0.1:" + std::to_string(port.port());
    Printing p(address);
    p.engine.set_connect_timeout(300ms);
    EXPECT_EQ(
        p.print("X"),
        "Erro: Ao abrir dispositivo de impressao.\rTempo esgotado ao conectar (" + address + ")");
  }
  {  // an address that cannot be read is an open failure too
    Printing p("tcp://balcao:0");
    EXPECT_THAT(p.print("X"), StartsWith("Erro: Ao abrir dispositivo de impressao.\rEndereço de "
                                         "impressora de rede inválido: \"tcp://balcao:0\""));
  }
  // Stalled and reset in the middle of a large job: the answer tells what the
  // printer acknowledged, the connection is not opened again, and the next
  // job prints whole.
  const std::string big(4 * 1024 * 1024, 'x');
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "stalled");
    FakeNetworkPrinter printer(/*small_buffers=*/true);
    Printing p(printer.address(), "EPSON", false, false, false);
    p.engine.set_stall_timeout(500ms);
    if (reset)
      printer.break_after(1000);
    else
      printer.stall(true);
    const std::string status = p.print(big);
    if (reset)
      EXPECT_THAT(status, StartsWith("Erro: "));
    else
      EXPECT_THAT(status, StartsWith("Erro: Tempo esgotado: a impressora não recebe dados (" +
                                     printer.address() + ")"));
    const std::string tail = "(" + printer.address() + "); a impressora confirmou ";
    const auto at = status.find(tail);
    ASSERT_NE(at, std::string::npos) << status;
    unsigned long long acknowledged = 0, total = 0;
    char rest[64] = {};
    ASSERT_EQ(std::sscanf(status.c_str() + at + tail.size(), "%llu de %llu bytes; %63[^\n]",
                          &acknowledged, &total, rest),
              3)
        << status;
    EXPECT_EQ(std::string(rest), "o trabalho não será reenviado");
    EXPECT_EQ(total, big.size() + 2);
    EXPECT_GE(acknowledged, reset ? 1000u : 1u);
    EXPECT_LT(acknowledged, total);
    printer.stall(false);
    ASSERT_TRUE(printer.wait_for_closed(1));
    if (reset) {
      EXPECT_EQ(printer.data().size(), 1000u);
    }
    EXPECT_EQ(p.print("depois"), kOk);
    ASSERT_TRUE(printer.wait_for_closed(2));
    const auto connections = printer.connections();
    ASSERT_EQ(connections.size(), 2u) << "the failed job was sent again";
    EXPECT_EQ(connections[1], "depois\r\n");
  }
  {  // a device that stops reading, then one that hangs up
    FakeDevicePrinter printer;
    Printing p(printer.address(), "EPSON", false, false, false);
    p.engine.set_stall_timeout(500ms);
    printer.stall(true);
    EXPECT_EQ(p.print(big), "Erro: Tempo esgotado (" + printer.address() + ")");
    printer.stall(false);
    EXPECT_EQ(p.print("depois"), kOk);
    // What the failed job left in the terminal is read before the break is armed.
    ASSERT_TRUE(printer.wait_for_end("depois\r\n"));
    printer.break_after(100);
    EXPECT_EQ(p.print(big),
              "Erro: Erro de entrada/saída no dispositivo (" + printer.address() + ")");
  }
}

// A job succeeds only once the printer has read it to its end and closed the
// connection in turn. A printer's system acknowledges the bytes of a
// connection the printer has not accepted yet, and a printer can reset a
// connection after its system took every byte: neither is a success, and a
// printer that never closes fails the job after the stall time-out. (Its
// system keeps what it acknowledged even after our reset: a printer that
// takes the connection later still prints that job, which the answer, a
// failure, does not rule out.)
TEST(NetworkPrinting, SuccessOnlyWhenThePrinterClosesAfterTheWholeJob) {
  const std::string text(1000, 'r');
  const std::string job = text + "\r\n";
  enum class Then { nothing, accept, go_away };
  struct Row {
    const char* what;
    bool hold;          // the printer accepts no connection while the job runs
    Then then;          // what it does once the job waits on it
    long long breaks;   // the printer resets after this many bytes; -1: never
    std::string answer; // the start of the answer; "" for a success
    std::size_t printed;
  } rows[] = {
      {"reads all and closes", false, Then::nothing, -1, "", job.size()},
      {"accepts late, then reads all and closes", true, Then::accept, -1, "", job.size()},
      {"never accepts, then goes away", true, Then::go_away, -1,
       "Erro: A conexão foi interrompida pelo outro lado (", 0},
      {"never accepts and keeps the connection", true, Then::nothing, -1,
       "Erro: Tempo esgotado: a impressora não encerrou a conexão (", job.size()},
      {"resets after reading part of what its system took", false, Then::nothing, 10, "Erro: ",
       10},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeNetworkPrinter printer;
    Printing p(printer.address(), "EPSON", false, false, false);
    p.engine.set_stall_timeout(r.then == Then::nothing && r.hold ? 500ms : 5s);
    printer.hold_accepts(r.hold);
    if (r.breaks >= 0) printer.break_after(static_cast<std::size_t>(r.breaks));
    auto answer = std::async(std::launch::async, [&] { return p.print(text); });
    if (r.then != Then::nothing) {
      // The job's connection waits in the printer's queue with every byte
      // acknowledged, and the job is not over.
      for (int i = 0; i < 500 && printer.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(printer.waiting(), 1u);
      EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
      if (r.then == Then::accept) printer.hold_accepts(false);
      if (r.then == Then::go_away) printer.refuse(true);
    }
    const std::string status = answer.get();
    if (r.answer.empty()) {
      EXPECT_EQ(status, kOk);
    } else {
      // Failed although the printer's system acknowledged every byte.
      EXPECT_THAT(status, StartsWith(r.answer));
      EXPECT_THAT(status, EndsWith("(" + printer.address() + "); a impressora confirmou " +
                                   std::to_string(job.size()) + " de " +
                                   std::to_string(job.size()) +
                                   " bytes; o trabalho não será reenviado"));
    }
    // What the printer got of the job, then the next job whole.
    printer.refuse(false);
    printer.hold_accepts(false);
    EXPECT_EQ(p.print("depois"), kOk);
    EXPECT_EQ(printer.data(), job.substr(0, r.printed) + "depois\r\n");
  }
}

// A job small enough to leave this side whole while the printer reads none
// of it (4 KiB of window): its end waits on the missing acknowledgements,
// which raise no event. The job prints whole when the printer reads again
// within the stall time-out, and fails telling what was acknowledged when it
// stays silent for the stall time-out.
TEST(NetworkPrinting, TheEndOfAJobWaitsOnTheMissingAcknowledgements) {
  const std::string text(64 * 1024, 'a');
  const std::string job = text + "\r\n";
  for (const bool reads_again : {true, false}) {
    SCOPED_TRACE(reads_again ? "reads again" : "stays silent");
    FakeNetworkPrinter printer(/*small_buffers=*/true);
    Printing p(printer.address(), "EPSON", false, false, false);
    p.engine.set_stall_timeout(reads_again ? 5s : 500ms);
    printer.stall(true);
    auto answer = std::async(std::launch::async, [&] { return p.print(text); });
    if (reads_again) {
      EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
      printer.stall(false);
    }
    const std::string status = answer.get();
    if (reads_again) {
      EXPECT_EQ(status, kOk);
      EXPECT_EQ(printer.wait_for_bytes(job.size()), job);
      continue;
    }
    EXPECT_THAT(status, StartsWith("Erro: Tempo esgotado: a impressora não recebe dados (" +
                                   printer.address() + "); a impressora confirmou "));
    unsigned long long acknowledged = 0, total = 0;
    ASSERT_EQ(std::sscanf(status.c_str() + status.find("confirmou "), "confirmou %llu de %llu",
                          &acknowledged, &total),
              2)
        << status;
    EXPECT_EQ(total, job.size());
    EXPECT_LT(acknowledged, total);
    printer.stall(false);
    EXPECT_EQ(p.print("depois"), kOk);
  }
}

// A printer that sends without pause, on every connection: a 2 MB job (with
// the status check before it and without) ends within its stall time-out (a
// printer that takes every byte at once must not make it wait longer than
// one that takes none), and a status query within its 1 s time-out (1 s
// more for connecting on a loaded machine), both while the printer still
// sends. A caller held longer is let go when the printer falls quiet.
TEST(NetworkPrinting, APrinterThatKeepsSendingHoldsNeitherJobNorStatus) {
  FakeNetworkPrinter printer;
  printer.chatter(true);
  std::string text;
  while (text.size() < 2 * 1024 * 1024) text += "linha de recibo com texto bastante comum 0123456789\n";
  const auto within = [&](auto& pending, std::chrono::milliseconds limit, const char* what) {
    if (pending.wait_for(limit) == std::future_status::ready) return;
    ADD_FAILURE() << what << " took longer than " << limit.count()
                  << " ms while the printer kept sending";
    printer.chatter(false);
    pending.wait();
    printer.chatter(true);
  };
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "status check before the job" : "no check");
    Printing p(printer.address(), "EPSON", check);
    auto job = std::async(std::launch::async, [&] { return p.print(text); });
    within(job, 5s, "the job");
    // An answer that is not a status does not stop the job.
    EXPECT_EQ(job.get(), kOk);
    EXPECT_TRUE(printer.wait_for_end(epson_job(text)));
  }
  Printing p(printer.address());
  p.engine.set_status_timeout(1s);
  auto status = std::async(std::launch::async, [&] { return p.status(); });
  within(status, 2s, "the status query");
  const StatusReport report = status.get();
  EXPECT_EQ(report.status.state, PrinterState::unknown);
  EXPECT_EQ(report.status.reason, "a resposta da impressora não é de estado ESC/POS");
}

TEST(PrinterStatus, EachStateWithTheCheckOnAndOff) {
  struct Row {
    FakeState fake;
    PrinterState state;
    std::string refusal;  // the answer to a job with the check on, when refused
  } rows[] = {
      {FakeState::ready, PrinterState::ready, ""},
      {FakeState::paper_near_end, PrinterState::paper_near_end, ""},
      {FakeState::paper_end, PrinterState::paper_end, "Erro: Impressora sem papel"},
      {FakeState::cover_open, PrinterState::cover_open, "Erro: Tampa da impressora aberta"},
      {FakeState::offline, PrinterState::offline, "Erro: Impressora fora de linha"},
      {FakeState::error, PrinterState::error, "Erro: Impressora com erro"},
      {FakeState::silent, PrinterState::unknown, ""},
  };
  FakeNetworkPrinter network;
  FakeDevicePrinter device;
  const std::string job = epson_job("Total: R$ 7,50");
  const std::string request(kStatusRequest);
  for (FakePrinter* fake : std::initializer_list<FakePrinter*>{&network, &device}) {
    for (const auto& r : rows) {
      for (const bool check : {false, true}) {
        SCOPED_TRACE(fake->address() + " " + std::string(state_text(r.state)) +
                     (check ? " check on" : " check off"));
        fake->set_state(r.fake);
        Printing p(fake->address(), "EPSON", check);
        // Silence ends the same way however long it is awaited.
        if (r.fake == FakeState::silent) p.engine.set_status_timeout(300ms);
        const std::size_t before = fake->data().size();
        const bool refused = check && !r.refusal.empty();
        EXPECT_EQ(p.print("Total: R$ 7,50"),
                  refused ? r.refusal + " (" + fake->address() + "). Nada foi enviado à impressora."
                          : kOk);
        const StatusReport report = p.status();
        EXPECT_EQ(report.status.state, r.state);
        EXPECT_EQ(report.printer, fake->address());
        EXPECT_EQ(report.check_before_jobs, check);
        ASSERT_TRUE(report.last_job.has_value());
        EXPECT_EQ(report.last_job->status,
                  refused ? r.refusal + " (" + fake->address() + "). Nada foi enviado à impressora."
                          : kOk);
        // What reached the printer: the check's requests, the job unless
        // refused, then the status query's requests.
        const std::string expected = (check ? request : "") + (refused ? "" : job) + request;
        EXPECT_EQ(fake->wait_for_bytes(before + expected.size()).substr(before), expected);
      }
    }
  }
}

TEST(PrinterStatus, UnknownWithoutAskingOrWithoutAnswer) {
  TempDir dir;
  test::FifoPrinter fifo(dir.file("fifo"));
  test::write_file(dir.file("arquivo.prn"), "antes");
  FakeNetworkPrinter network;
  FakeNetworkPrinter refusing;
  refusing.refuse(true);
  network.set_state(FakeState::silent);
  struct Row {
    std::string printer, model, op_impr, reason;
  } rows[] = {
      {fifo.path(), "EPSON", "1", "um arquivo ou uma FIFO não informa o estado da impressora"},
      {dir.file("arquivo.prn"), "EPSON", "1",
       "um arquivo ou uma FIFO não informa o estado da impressora"},
      {dir.file("nao/existe/lp0"), "EPSON", "1",
       "Arquivo ou dispositivo não encontrado (" + dir.file("nao/existe/lp0") + ")"},
      {network.address(), "BEMATECH", "1",
       "o modelo \"BEMATECH\" não é consultado (só EPSON, CONTROL_ID e FEASSO)"},
      {network.address(), "EPSON", "2", "impressora de páginas (CUPS): o estado não é consultado"},
      {"", "EPSON", "1", "nenhuma impressora configurada"},
      {refusing.address(), "FEASSO", "1", "Conexão recusada (" + refusing.address() + ")"},
      {network.address(), "CONTROL_ID", "1", "a impressora não respondeu à consulta de estado"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.printer + " " + r.model + " " + r.op_impr);
    Printing p(r.printer, r.model);
    p.engine.set_status_timeout(300ms);  // no printer here answers
    p.update([&](Settings& s) { s.op_impr = r.op_impr; });
    const StatusReport report = p.status();
    EXPECT_EQ(report.status.state, PrinterState::unknown);
    EXPECT_EQ(report.status.reason, r.reason);
    EXPECT_FALSE(report.last_job.has_value());
  }
  // Only the silent printer was asked; nothing else was written or created.
  EXPECT_EQ(network.data(), std::string(kStatusRequest));
  EXPECT_EQ(fifo.data(), "");
  EXPECT_EQ(read_file(dir.file("arquivo.prn")), "antes");
  EXPECT_FALSE(fs::exists(dir.file("nao")));
}

TEST(PrinterStatus, QueriesBetweenJobsNeverSplitOne) {
  FakeNetworkPrinter network;
  FakeDevicePrinter device;
  const std::string on = "\x1BM1\x0F\r\n", tail = "\x1BM0\x1Bm";
  const std::string request(kStatusRequest);
  for (FakePrinter* fake : std::initializer_list<FakePrinter*>{&network, &device}) {
    SCOPED_TRACE(fake->address());
    Printing p(fake->address());
    constexpr int kThreads = 4, kJobs = 12;
    std::atomic<int> printing{kThreads}, answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int j = 0; j < kJobs; ++j) {
          // Half-way, until a query has been answered: on a loaded machine the
          // querying thread may otherwise first run once every job is done.
          if (j == kJobs / 2) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (answered == 0 && std::chrono::steady_clock::now() < until)
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          std::string text;
          for (int line = 0; line < 60; ++line)
            text += "job " + std::to_string(t) + "-" + std::to_string(j) + " linha " +
                    std::to_string(line) + " " + std::string(40, 'a' + t) + "\n";
          EXPECT_EQ(p.print(text), kOk);
        }
        --printing;
      });
    threads.emplace_back([&] {
      while (printing > 0)
        if (p.status().status.state == PrinterState::ready) ++answered;
    });
    for (auto& t : threads) t.join();
    EXPECT_GT(answered, 0);

    // A job has ended once its bytes are handed over; the fake may still be
    // reading the last of them (from the terminal, or a closing connection).
    const auto jobs_seen = [&] {
      const std::string seen = fake->data();
      std::size_t n = 0;
      for (auto at = seen.find(tail); at != std::string::npos; at = seen.find(tail, at + 1)) ++n;
      return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (jobs_seen() < static_cast<std::size_t>(kThreads * kJobs) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The stream is a sequence of whole jobs and status requests.
    const std::string data = fake->data();
    std::size_t pos = 0, jobs = 0, requests = 0;
    while (pos < data.size()) {
      if (data.compare(pos, request.size(), request) == 0) {
        ++requests;
        pos += request.size();
        continue;
      }
      ASSERT_EQ(data.compare(pos, on.size(), on), 0) << "at " << pos;
      const std::size_t end = data.find(tail, pos);
      ASSERT_NE(end, std::string::npos);
      const std::string body = data.substr(pos + on.size(), end - pos - on.size());
      const std::string id = body.substr(4, body.find(' ', 4) - 4);
      const auto lines = split_lines(body);
      EXPECT_EQ(lines.size(), 60u);
      for (const auto line : lines) ASSERT_THAT(std::string(line), StartsWith("job " + id + " "));
      ++jobs;
      pos = end + tail.size();
    }
    EXPECT_EQ(jobs, static_cast<std::size_t>(kThreads * kJobs));
    EXPECT_EQ(requests, static_cast<std::size_t>(answered.load()));
  }
  // On the network, each connection holds one job or one query.
  ASSERT_TRUE(network.wait_for_closed(network.connections().size()));
  for (const auto& c : network.connections())
    EXPECT_TRUE(c == request ||
                (c.starts_with(on) && c.ends_with(tail) && c.find(request) == std::string::npos))
        << c.substr(0, 60);
}

TEST(PrinterStatus, QueriesWaitingTogetherShareOneAnswer) {
  FakeDevicePrinter printer;
  Printing p(printer.address(), "EPSON", false, false, false);
  printer.stall(true);
  // A job holds the queue (the device takes nothing for now) while twenty
  // queries arrive.
  std::string first;
  std::thread job([&] { first = p.print(std::string(1024 * 1024, 'x')); });
  while (printer.pending() == 0) std::this_thread::sleep_for(1ms);
  std::atomic<int> answers{0}, ready{0};
  std::promise<void> all;
  for (int i = 0; i < 20; ++i)
    p.engine.query_status(p.store.snapshot(), [&](StatusReport r) {
      if (r.status.state == PrinterState::ready) ++ready;
      if (++answers == 20) all.set_value();
    });
  printer.stall(false);
  job.join();
  all.get_future().wait();
  EXPECT_EQ(first, kOk);
  EXPECT_EQ(ready, 20);
  const std::string data = printer.wait_for_bytes(1024 * 1024 + 2 + kStatusRequest.size());
  EXPECT_EQ(data, std::string(1024 * 1024, 'x') + "\r\n" + std::string(kStatusRequest))
      << "each waiting query asked the printer again";
}

namespace {

// The built service in a folder of its own, printing raw to `printer` as
// EPSON (no condensed print, no cut), user CAIXA, password SEGREDO.
class ServiceWithNetworkPrinter {
 public:
  ServiceWithNetworkPrinter(const std::string& printer, const std::string& deployment) {
    fs::create_directories(prog_);
    for (const char* f : {"QuenmarDatasnapPrinterService", "libquenmar_page.so"})
      fs::copy_file(fs::path(QUENMAR_BIN_DIR) / f, prog_ / f);
    porta_ = test::free_porta();
    const std::string folder = prog_.string() + "/";
    test::write_desktop_cfg(folder, std::to_string(porta_), "caixa", "segredo", printer);
    test::write_sys_info(folder);
    test::write_file(folder + "implantacao.ini", deployment);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("QUENMAR_ERROR_DIR", dir_.path().c_str(), 1);
      // The journal in the test's folder, never the machine's.
      ::setenv("STATE_DIRECTORY", dir_.path().c_str(), 1);
      const std::string program = (prog_ / "QuenmarDatasnapPrinterService").string();
      const std::string log = dir_.file("service.log");
      std::freopen(log.c_str(), "w", stdout);
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 400 && !test::accepts(porta_); ++i) std::this_thread::sleep_for(50ms);
  }
  ~ServiceWithNetworkPrinter() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int porta() const { return porta_; }
  std::string log() const { return read_file(dir_.file("service.log")); }

  // quenmar-print with the service's credentials and `args`: exit code and output.
  std::pair<int, std::string> quenmar_print(const std::string& args,
                                            const std::string& input = {}) {
    test::write_file(dir_.file("input.txt"), input);
    const std::string cmd = std::string(QUENMAR_BIN_DIR) + "/quenmar-print --porta " +
                            std::to_string(porta_) + " --usuario CAIXA --senha SEGREDO " + args +
                            " <" + dir_.file("input.txt") + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

 private:
  TempDir dir_;
  fs::path prog_ = dir_.path() / "prog";
  int porta_ = -1;
  pid_t pid_ = -1;
};

}  // namespace

TEST(NetworkPrinterService, StatusAndTheCheckThroughTheService) {
  FakeNetworkPrinter printer;
  ServiceWithNetworkPrinter service(printer.address(), "[impressao]\nverificar_status=S\n");
  ASSERT_TRUE(test::accepts(service.porta())) << service.log();
  const std::string request(kStatusRequest);
  struct Row {
    FakeState state;
    int status_exit;
    std::string estado, print_answer;
  } rows[] = {
      {FakeState::ready, 0, "pronta", kOk},
      {FakeState::paper_near_end, 3, "pouco papel", kOk},
      {FakeState::paper_end, 4, "sem papel",
       "Erro: Impressora sem papel (" + printer.address() + "). Nada foi enviado à impressora."},
      {FakeState::cover_open, 4, "tampa aberta",
       "Erro: Tampa da impressora aberta (" + printer.address() +
           "). Nada foi enviado à impressora."},
      {FakeState::silent, 5, "desconhecido", kOk},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.estado);
    printer.set_state(r.state);
    const std::size_t before = printer.data().size();
    const auto [status_exit, status_out] = service.quenmar_print("--status");
    EXPECT_EQ(status_exit, r.status_exit) << status_out;
    EXPECT_THAT(status_out, HasSubstr("Impressora: " + printer.address() +
                                      " (térmica, modelo EPSON)\nEstado: " + r.estado));
    EXPECT_THAT(status_out, HasSubstr("Verificação antes de cada trabalho: ligada\n"));
    const auto [print_exit, print_out] = service.quenmar_print("", "Cupom 1\n");
    EXPECT_EQ(print_out, r.print_answer + "\n");
    EXPECT_EQ(print_exit, r.print_answer == kOk ? 0 : 1);
    const std::string expected = request + request + (r.print_answer == kOk ? "Cupom 1\r\n" : "");
    EXPECT_EQ(printer.wait_for_bytes(before + expected.size()).substr(before), expected);
  }

  // The JSON itself, after the refused job of a printer without paper.
  printer.set_state(FakeState::paper_end);
  ASSERT_EQ(service.quenmar_print("", "Cupom 2\n").first, 1);
  const std::string url = "http://127.0.0.1:" + std::to_string(service.porta()) + "/quenmar/status";
  const auto reply = test::curl("-u CAIXA:SEGREDO " + url);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.headers.at("content-type"), "application/json; charset=utf-8");
  auto json = boost::json::parse(reply.body).as_object();
  // YYYY-MM-DDTHH:MM:SSZ
  const auto utc = [](const boost::json::value& v) {
    const std::string t(v.as_string());
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    if (t.size() != shape.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i)
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i])
        return false;
    return true;
  };
  EXPECT_TRUE(utc(json["consultado_em"]));
  auto& last = json["ultimo_trabalho"].as_object();
  EXPECT_TRUE(utc(last["hora"]));
  json["consultado_em"] = "T";
  last["hora"] = "T";
  EXPECT_EQ(
      boost::json::serialize(json),
      R"({"impressora":")" + printer.address() +
          R"(","modo":"termica","modelo":"EPSON","estado":"sem papel","sensores":{"online":false,"tampa_aberta":false,"sem_papel":true,"pouco_papel":true,"erro":false},"consultado_em":"T","verificar_status":true,"ultimo_trabalho":{"resultado":"Erro: Impressora sem papel ()" +
          printer.address() + R"(). Nada foi enviado à impressora.","sucesso":false,"hora":"T"}})");
  const auto [json_exit, json_out] = service.quenmar_print("--status --json");
  EXPECT_EQ(json_exit, 4);
  EXPECT_THAT(json_out, StartsWith(R"({"impressora":")"));

  // Credentials are those of the print methods.
  EXPECT_EQ(test::curl(url).status, 401u);
  EXPECT_EQ(test::curl("-u CAIXA:segredo " + url).status, 401u);
  const auto [refused_exit, refused_out] = service.quenmar_print("--status --senha ERRADA");
  EXPECT_EQ(refused_exit, 1);
  EXPECT_THAT(refused_out, HasSubstr("usuário ou senha recusados pelo servidor"));
}

TEST(NetworkPrinterService, TestReceiptAndTheCharacterTableThroughTheService) {
  FakeNetworkPrinter printer;
  ServiceWithNetworkPrinter service(printer.address(), "[impressao]\ntabela_caracteres=850\n");
  ASSERT_TRUE(test::accepts(service.porta())) << service.log();
  const std::string request(kStatusRequest);

  // A print: ESC t 2 and the text in 850.
  ASSERT_EQ(service.quenmar_print("", "Ação\n"), std::make_pair(0, std::string(kOk) + "\n"));
  EXPECT_EQ(printer.wait_for_bytes(9), "\x1Bt\x02" "A\x87\xC6o\r\n");

  // quenmar-print --teste: the state asked on a connection of its own, then
  // the receipt as a job.
  std::size_t before = printer.data().size();
  EXPECT_EQ(service.quenmar_print("--teste"), std::make_pair(0, std::string(kOk) + "\n"));
  ASSERT_TRUE(printer.wait_for_end("em implantacao.ini ([impressao]).\r\n"));
  std::string receipt = printer.data().substr(before);
  EXPECT_THAT(receipt, StartsWith(request + "\x1Bt\x02" + std::string(48, '=') + "\r\n" +
                                  "TESTE DE IMPRESS\xC7O\r\n"));
  EXPECT_THAT(receipt, HasSubstr("\r\nImpressora: " + printer.address() + "\r\nModelo: EPSON\r\n" +
                                 "Estado: pronta\r\nTabela de caracteres: 850\r\nComando: ESC t 2\r\n"));
  EXPECT_THAT(receipt, HasSubstr("\r\n" + to_code_page("áàâã éê í óôõ úü ç", 850) + "\r\n"));
  EXPECT_THAT(receipt, HasSubstr("\r\nPorta: " + std::to_string(service.porta()) + " (TCP 1" +
                                 std::to_string(service.porta()) + ")\r\n"));

  // POST /quenmar/teste answers the job's status text as JSON.
  const std::string url = "http://127.0.0.1:" + std::to_string(service.porta()) + "/quenmar/teste";
  before = printer.data().size();
  auto reply = test::curl("-X POST -u CAIXA:SEGREDO " + url);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, R"({"resultado":"Realizada com sucesso.","sucesso":true})");
  EXPECT_TRUE(printer.wait_for_end("em implantacao.ini ([impressao]).\r\n"));
  EXPECT_GT(printer.data().size(), before + 500);

  // A printer that does not answer: the receipt's failure, as a print's.
  printer.refuse(true);
  reply = test::curl("-X POST -u CAIXA:SEGREDO " + url);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_THAT(reply.body, StartsWith(R"({"resultado":"Erro: Ao abrir dispositivo de impressao.\r)"));
  EXPECT_THAT(reply.body, HasSubstr(R"(","sucesso":false})"));
  const auto [failed_exit, failed_out] = service.quenmar_print("--teste");
  EXPECT_EQ(failed_exit, 1);
  EXPECT_THAT(failed_out, StartsWith("Erro: Ao abrir dispositivo de impressao."));
  printer.refuse(false);

  // Only a POST prints, and only with the service's credentials.
  before = printer.data().size();
  reply = test::curl(url + " -u CAIXA:SEGREDO");
  EXPECT_EQ(reply.status, 405u);
  EXPECT_EQ(reply.headers.at("allow"), "POST, OPTIONS");
  EXPECT_EQ(test::curl("-X POST " + url).status, 401u);
  EXPECT_EQ(test::curl("-X POST -u CAIXA:segredo " + url).status, 401u);
  const auto [refused_exit, refused_out] = service.quenmar_print("--teste --senha ERRADA");
  EXPECT_EQ(refused_exit, 1);
  EXPECT_THAT(refused_out, HasSubstr("usuário ou senha recusados pelo servidor"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(printer.data().size(), before);
}
