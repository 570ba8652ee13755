// In-process print_texto throughput: a 1 KiB receipt to a plain file and to
// /dev/null, each round beside the bare open-truncate-write-close loop (the
// floor), so that a neighbour's load falls on both sides of a ratio alike.
//   bench_print [SECONDS [DIR [ROUNDS]]]   the figures (SECONDS per measure)
//   bench_print floor SECONDS DIR          the floor alone, in calls/s
//   bench_print jobs COUNT DIR             COUNT jobs to a plain file, one
//                                          after another (run under strace)
//   bench_print jobs8 COUNT DIR            COUNT jobs to a plain file from 8
//                                          callers at once (run under strace)
//   bench_print floor-jobs COUNT DIR       COUNT rounds of the floor
//   bench_print journal-jobs COUNT DIR     as jobs, each journaled in DIR
//                                          (run under strace or callgrind)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "journal/job_journal.hpp"
#include "printing/print_queue.hpp"
#include "protocol/print_value.hpp"
#include "server/server_methods.hpp"

using namespace quenmar;
using bench::median;
using bench::rate;

namespace {

// What the raw path has to do at least: open (emptying), write, close.
void floor_job(const std::string& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) < 0) std::abort();
  ::close(fd);
}

struct Server {
  explicit Server(const std::string& device, JobJournal* journal = nullptr)
      : methods(store, engine, nullptr, journal) {
    s.Usuario = "USER";
    s.Senha = "PASS";
    s.op_impr = "1";
    s.vtipo_impressora = "EPSON";
    s.condensa = "N";
    s.corta = "N";
    print_to(device);
  }
  void print_to(const std::string& device) {
    s.vimpressora = device;
    store.publish(s);
  }
  void print(const std::string& value) {
    const std::string status = methods.print_texto("USER", "PASS", value);
    if (status != "Realizada com sucesso.") {
      std::fprintf(stderr, "print failed to %s: %s\n", s.vimpressora.c_str(), status.c_str());
      std::exit(1);
    }
  }

  PrintEngine engine{nullptr};
  SettingsStore store;
  Settings s;
  TServerMethods1 methods;
};

// The floor's own job (open, truncate, write, close; no decoding, no lock)
// run through the print queue by `callers` callers that each wait for theirs:
// what the hand-over and each caller's sleep and wake-up cost on top of the
// floor, whatever the print path does.
double floor_through_queue(int callers, double seconds, const std::string& file,
                           const std::string& bytes) {
  PrintQueue queue;
  // Waited for as the blocking print_texto waits for its print.
  struct Waiter {
    std::atomic<int> ended{0};
  };
  return rate(callers, seconds, [&] {
    thread_local Waiter w;
    queue.submit_here(
        [&](bool) -> std::optional<std::string> {
          floor_job(file, bytes);
          return std::string();
        },
        [mine = &w](std::string) {
          mine->ended.store(1, std::memory_order_release);
          mine->ended.notify_one();
        },
        true);
    while (w.ended.load(std::memory_order_acquire) == 0) w.ended.wait(0);
    w.ended.store(0, std::memory_order_relaxed);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode =
      argc > 1 && !std::isdigit(static_cast<unsigned char>(argv[1][0])) ? argv[1] : "";
  const int first = mode.empty() ? 1 : 2;
  const double amount = argc > first ? std::atof(argv[first]) : 3.0;
  const std::string dir = argc > first + 1 ? argv[first + 1] : "/tmp";
  const int rounds = argc > first + 2 ? std::atoi(argv[first + 2]) : 5;
  const std::string file = dir + "/quenmar-bench-print.out";
  const std::string text = bench::receipt();
  const std::string value = encode_print_value(text);
  const std::string bytes = bench::with_crlf(text);  // what the floor writes

  if (mode == "floor") {
    std::printf("%.0f\n", rate(1, amount, [&] { floor_job(file, bytes); }));
    return 0;
  }
  if (mode == "floor-jobs") {
    for (long i = 0; i < static_cast<long>(amount); ++i) floor_job(file, bytes);
    return 0;
  }
  // Made by the floor first: a path under /dev (tmpfs at /dev/shm) is never
  // created by the print path.
  floor_job(file, bytes);
  if (mode == "journal-jobs") {
    const std::string path = dir + "/quenmar-bench-journal.db";
    {
      JobJournal journal(path, {});
      Server server(file, &journal);
      for (long i = 0; i < static_cast<long>(amount); ++i) server.print(value);
    }
    for (const char* end : {"", "-wal", "-shm"}) ::unlink((path + end).c_str());
    return 0;
  }
  Server server(file);
  if (mode == "jobs") {
    for (long i = 0; i < static_cast<long>(amount); ++i) server.print(value);
    return 0;
  }
  if (mode == "jobs8") {
    std::atomic<long> left{static_cast<long>(amount)};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t)
      callers.emplace_back([&] {
        while (left.fetch_sub(1) > 0) server.print(value);
      });
    for (auto& c : callers) c.join();
    return 0;
  }

  // Each round measures every figure once, right beside the floor.
  const double seconds = amount / 4;
  std::vector<double> floors, file_1, file_8, null_8, ratio_1, ratio_8, queued_8;
  server.print(value);
  for (int r = 0; r < rounds; ++r) {
    server.print_to(file);
    const double f1 = rate(1, seconds, [&] { floor_job(file, bytes); });
    const double o1 = rate(1, seconds, [&] { server.print(value); });
    const double f2 = rate(1, seconds, [&] { floor_job(file, bytes); });
    const double o8 = rate(8, seconds, [&] { server.print(value); });
    const double q8 = floor_through_queue(8, seconds, file, bytes);
    server.print_to("/dev/null");
    null_8.push_back(rate(8, seconds, [&] { server.print(value); }));
    floors.push_back((f1 + f2) / 2);
    file_1.push_back(o1);
    file_8.push_back(o8);
    ratio_1.push_back(o1 / ((f1 + f2) / 2));
    ratio_8.push_back(o8 / ((f1 + f2) / 2));
    queued_8.push_back(q8 / ((f1 + f2) / 2));
  }
  ::unlink(file.c_str());

  std::printf("the floor: open (truncating), write 1 KiB, close, in C, 1 thread: %.0f/s "
              "(median of %d rounds)\n",
              median(floors), rounds);
  std::printf("print_texto 1 KiB to a plain file, 1 caller:  %.0f calls/s (%.2f x floor)\n",
              median(file_1), median(ratio_1));
  std::printf("print_texto 1 KiB to a plain file, 8 callers: %.0f calls/s (%.2f x floor)\n",
              median(file_8), median(ratio_8));
  std::printf("print_texto 1 KiB to /dev/null, 8 callers:    %.0f calls/s\n", median(null_8));
  std::printf("the floor's own job through the print queue, 8 callers: %.2f x floor\n",
              median(queued_8));
  bench::goal_line("in-process, 8 callers to a plain file, x the floor", median(ratio_8), ">=", 0.9);
  bench::goal_line("in-process, 8 callers to /dev/null, calls/s", median(null_8), ">=", 100000,
                   "", 0);
  return 0;
}
