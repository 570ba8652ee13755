// In-process print_texto throughput: a 1 KiB receipt to /dev/null and to a
// plain file, against the bare open-truncate-write-close loop in the same run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "server/print_value.hpp"
#include "server/server_methods.hpp"

using namespace quenmar;
using bench::rate;

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  const std::string file = dir + "/quenmar-bench-print.out";
  const std::string text = bench::receipt();
  const std::string value = encode_print_value(text);
  const std::string bytes = bench::with_crlf(text);  // what the floor writes

  PrintEngine engine{nullptr};
  SettingsStore store;
  Settings s;
  s.Usuario = "USER";
  s.Senha = "PASS";
  s.op_impr = "1";
  s.vtipo_impressora = "EPSON";
  s.condensa = "N";
  s.corta = "N";

  const auto floor_rate = rate(1, seconds, [&] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (::write(fd, bytes.data(), bytes.size()) < 0) std::abort();
    ::close(fd);
  });

  s.vimpressora = file;
  store.publish(s);
  TServerMethods1 methods(store, engine);
  const auto check = methods.print_texto("USER", "PASS", value);
  if (check != "Realizada com sucesso.") {
    std::fprintf(stderr, "print failed: %s\n", check.c_str());
    return 1;
  }
  const auto file_1 = rate(1, seconds, [&] { methods.print_texto("USER", "PASS", value); });
  const auto file_8 = rate(8, seconds, [&] { methods.print_texto("USER", "PASS", value); });

  s.vimpressora = "/dev/null";
  store.publish(s);
  const auto null_8 = rate(8, seconds, [&] { methods.print_texto("USER", "PASS", value); });
  ::unlink(file.c_str());

  std::printf("raw floor (open-truncate-write-close, 1 thread): %.0f/s\n", floor_rate);
  std::printf("print_texto 1 KiB to a plain file, 1 caller:    %.0f calls/s (%.2f x floor)\n",
              file_1, file_1 / floor_rate);
  std::printf(
      "print_texto 1 KiB to a plain file, 8 callers:   %.0f calls/s (%.2f x floor; goal >= 0.9)\n",
      file_8, file_8 / floor_rate);
  std::printf("print_texto 1 KiB to /dev/null, 8 callers:      %.0f calls/s (goal >= 100000)\n",
              null_8);
  return 0;
}
