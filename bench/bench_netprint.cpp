// Jobs per second to a network printer (the fake ESC/POS printer on
// loopback): print_texto through the print queue, against a bare client that
// does what a job must (connects, sends the same bytes, ends its sending and
// waits for the printer's close), measured before and after ours in each
// round (the ratios are the rounds' median); and what the status check before
// each job costs.
//   bench_netprint [SECONDS]        the figures
//   bench_netprint jobs COUNT       COUNT jobs, one after another (run under
//                                   strace; the fake printer's thread too)
//   bench_netprint bare-jobs COUNT  COUNT jobs of the bare client
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "protocol/print_value.hpp"
#include "server/server_methods.hpp"
#include "support/fake_printer.hpp"
#include "support/settings_support.hpp"

using namespace quenmar;
using bench::median;
using bench::rate;

namespace {

// The bare client: connect, send every byte, end the sending, read to the
// printer's close, close.
void bare_job(unsigned short port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char scratch[256];
  while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  const double seconds = argc > 1 ? std::atof(argv[argc > 2 ? 2 : 1]) : 1.5;
  constexpr int kRounds = 3;
  const std::string text = bench::receipt("Cafe com leite");
  const std::string value = encode_print_value(text);
  const std::string bytes = bench::with_crlf(text);  // what a job sends

  test::FakeNetworkPrinter printer;
  printer.keep_record(false);
  PrintEngine engine{nullptr};
  SettingsStore store;
  store.publish(test::raw_settings(printer.address()));
  TServerMethods1 methods(store, engine);
  const auto check = methods.print_texto("USER", "PASS", value);
  if (check != "Realizada com sucesso.") {
    std::fprintf(stderr, "print failed: %s\n", check.c_str());
    return 1;
  }
  const auto ours = [&] {
    if (methods.print_texto("USER", "PASS", value) != "Realizada com sucesso.") std::abort();
  };
  if (mode == "jobs" || mode == "bare-jobs") {
    for (long i = 0; i < static_cast<long>(seconds); ++i) {
      if (mode == "jobs")
        ours();
      else
        bare_job(printer.port(), bytes);
    }
    return 0;
  }

  // Rounds alternate, so a neighbour's load falls on both sides alike.
  std::vector<double> bare, ours_1, ours_8, ratio_1, ratio_8;
  for (int r = 0; r < kRounds; ++r) {
    const double b1 = rate(1, seconds, [&] { bare_job(printer.port(), bytes); });
    ours_1.push_back(rate(1, seconds, ours));
    ours_8.push_back(rate(8, seconds, ours));
    const double b2 = rate(1, seconds, [&] { bare_job(printer.port(), bytes); });
    bare.push_back((b1 + b2) / 2);
    ratio_1.push_back(ours_1.back() / bare.back());
    ratio_8.push_back(ours_8.back() / bare.back());
  }
  test::update_settings(store, [](Settings& s) { s.verificar_status = true; });
  std::vector<double> checked;
  for (int r = 0; r < kRounds; ++r) checked.push_back(rate(1, seconds, ours));
  const double status_rate = rate(1, seconds, [&] {
    if (engine.status(store.snapshot()).status.state != PrinterState::ready) std::abort();
  });

  const double b = median(bare), o1 = median(ours_1), o8 = median(ours_8), c = median(checked);
  std::printf("bare client (connect, send 1 KiB, end, wait for the close): %.0f jobs/s\n", b);
  std::printf("print_texto 1 KiB to tcp://, 1 caller:     %.0f jobs/s (%.2f x bare)\n", o1,
              median(ratio_1));
  std::printf("print_texto 1 KiB to tcp://, 8 callers:    %.0f jobs/s (%.2f x bare)\n", o8,
              median(ratio_8));
  std::printf("the same with the status check, 1 caller: %.0f jobs/s (+%.0f us per job)\n", c,
              1e6 / c - 1e6 / o1);
  std::printf("a status query (connect, ask, close):      %.0f/s (%.0f us each)\n", status_rate,
              1e6 / status_rate);
  bench::goal_line("network printer, 1 caller, x the bare client", median(ratio_1), ">=", 0.8);
  return 0;
}
