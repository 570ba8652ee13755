// The job journal's cost. Two in-process servers, one journaling and one not,
// take keep-alive print_texto requests of a 1 KiB receipt in alternate
// rounds (a neighbour's load falls on both alike); the ratio of their rates
// is reported (goal >= 0.95), and beside it the process's processor time
// per print in each (callers, server and writer alike), which a neighbour's
// load moves far less than a rate. Then a journal of a million rows lists its 100
// newest jobs as JSON (goal < 5 ms), with the file's size.
//   bench_journal [SECONDS [ROUNDS [PRINT_DIR [ROWS [JOURNAL_DIR]]]]]
// The printed files go to PRINT_DIR (/dev/shm: the print path, not a disk),
// the journals to JOURNAL_DIR (/var/tmp: a disk, as the service's state folder).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "journal/job_journal.hpp"
#include "server/journal_service.hpp"
#include "protocol/print_value.hpp"
#include "server/server_container.hpp"

using namespace quenmar;
using bench::Clock;
using bench::median;
using bench::rate;
namespace fs = std::filesystem;

namespace {

// A free loopback port.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(a.sin_port);
}

// One keep-alive connection sending the same request and reading each answer.
class Client {
 public:
  Client(int port, std::string request) : request_(std::move(request)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }

  void call() {
    for (std::size_t sent = 0; sent < request_.size();) {
      const auto n = ::send(fd_, request_.data() + sent, request_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      sent += static_cast<std::size_t>(n);
    }
    // The head, then Content-Length bytes of body.
    std::string in;
    std::size_t head_end = std::string::npos, want = 0;
    char buf[4096];
    for (;;) {
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) std::abort();
      in.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        const auto at = in.find("Content-Length: ");
        want = head_end + 4 + std::strtoul(in.c_str() + at + 16, nullptr, 10);
      }
      if (head_end != std::string::npos && in.size() >= want) break;
    }
    if (in.find("Realizada com sucesso.") == std::string::npos) {
      std::fprintf(stderr, "print failed: %s\n", in.c_str());
      std::exit(1);
    }
  }

 private:
  int fd_ = -1;
  std::string request_;
};

// An HTTP service printing to `file`, journaling to `journal` when given.
struct Server {
  Server(const std::string& file, JobJournal* journal) : port(free_port()) {
    Settings s;
    s.Usuario = "USER";
    s.Senha = "PASS";
    s.op_impr = "1";
    s.vtipo_impressora = "EPSON";
    s.condensa = "N";
    s.corta = "N";
    s.vimpressora = file;
    store.publish(s);
    container.set_ports(port + 1, port, port);
    container.set_journal(journal);
    container.DSServer1.Start();
  }
  ~Server() { container.DSServer1.Stop(); }

  int port;
  SettingsStore store;
  PrintEngine engine{nullptr};
  TServerContainer1 container{store, engine, {}, {}, 2};
};

// The processor time this process has used so far (every thread, user and
// system), in microseconds.
double cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string dir = argc > 3 ? argv[3] : "/dev/shm";
  const long rows = argc > 4 ? std::atol(argv[4]) : 1000000;
  const std::string journal_dir = argc > 5 ? argv[5] : "/var/tmp";
  const std::string name = "quenmar-bench-journal-" + std::to_string(::getpid());
  const fs::path work = fs::path(dir) / name;
  const fs::path disk = fs::path(journal_dir) / name;
  fs::create_directories(work);
  fs::create_directories(disk);
  // A missing file under /dev is no device to create: the printed files are made here.
  for (const char* f : {"off.out", "on.out"}) std::fclose(std::fopen((work / f).c_str(), "w"));

  const std::string value = percent_encode(encode_print_value(bench::receipt()));
  const std::string path = "/datasnap/rest/TServerMethods1/print_texto/USER/PASS/" + value + "/";
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n";
  {
    JobJournal journal((disk / "journal.db").string(), {});
    Server plain((work / "off.out").string(), nullptr);
    Server journaled((work / "on.out").string(), &journal);
    // The rate of a round, and the processor time per print in it.
    struct Round {
      double rate;
      double cpu_us;
    };
    const auto measure = [&](Server& server, JobJournal* written) {
      // Two callers, each on its own keep-alive connection.
      std::vector<std::unique_ptr<Client>> clients;
      for (int i = 0; i < 2; ++i) clients.push_back(std::make_unique<Client>(server.port, request));
      std::atomic<int> next{0};
      std::atomic<long> calls{0};
      thread_local Client* mine = nullptr;
      const double cpu_start = cpu_us();
      const double r = rate(2, seconds, [&] {
        if (!mine) mine = clients[static_cast<std::size_t>(next++)].get();
        mine->call();
        calls.fetch_add(1, std::memory_order_relaxed);
      });
      // The round's rows are written within the round.
      if (written) written->flush();
      return Round{r, (cpu_us() - cpu_start) / static_cast<double>(std::max(1L, calls.load()))};
    };
    std::vector<double> on, off, ratios, cpu_on, cpu_off, cpu_ratios;
    for (int i = 0; i < rounds; ++i) {
      const Round o = measure(plain, nullptr);
      const Round j = measure(journaled, &journal);
      off.push_back(o.rate);
      on.push_back(j.rate);
      ratios.push_back(j.rate / o.rate);
      cpu_off.push_back(o.cpu_us);
      cpu_on.push_back(j.cpu_us);
      cpu_ratios.push_back(j.cpu_us / o.cpu_us);
    }
    journal.flush();
    std::printf("HTTP print_texto, 1 KiB receipt, 2 keep-alive callers, %d rounds of %.1f s:\n",
                rounds, seconds);
    std::printf("  journal off: %.0f req/s, on: %.0f req/s (medians)\n", median(off), median(on));
    std::printf("  ratio on/off: %.3f (rounds:", median(ratios));
    for (double r : ratios) std::printf(" %.3f", r);
    std::printf(")\n");
    std::printf(
        "  processor time per print (the process): off %.1f us, on %.1f us, on/off %.3f (rounds:",
        median(cpu_off), median(cpu_on), median(cpu_ratios));
    for (double r : cpu_ratios) std::printf(" %.3f", r);
    std::printf(")\n");
    bench::goal_line("HTTP prints, journal on / off", median(ratios), ">=", 0.95);
    bench::goal_line("rows the journal dropped while printing", static_cast<double>(journal.dropped()),
                     "<=", 0, "", 0);
  }

  {
    const std::string file = (disk / "million.db").string();
    JournalOptions options;
    options.queue_limit = 100000;
    JobJournal journal(file, options);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const auto fill_start = Clock::now();
    for (long i = 0; i < rows;) {
      for (long k = 0; k < 50000 && i < rows; ++k, ++i) {
        JobRecord r;
        r.received_ms = now - (rows - i) * 2000;  // one job every 2 s, within 30 days
        r.finished_ms = r.received_ms + 40;
        r.address = "192.168.0." + std::to_string(i % 250);
        r.transport = i % 2 ? "TCP" : "HTTP";
        r.method = "print_texto";
        r.user = "CAIXA";
        r.mode = "termica";
        r.printer = "/dev/usb/lp0";
        r.bytes = 1100;
        r.success = true;
        r.status = "Realizada com sucesso.";
        r.duration_ms = 40;
        journal.record(std::move(r));
      }
      journal.flush(std::chrono::minutes(5));
    }
    const double fill = std::chrono::duration<double>(Clock::now() - fill_start).count();
    std::vector<double> times;
    std::size_t size = 0;
    for (int i = 0; i < 200; ++i) {
      const auto start = Clock::now();
      const std::string json = jobs_json(journal.latest(100));
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      size = json.size();
    }
    // The database and its write-ahead log, as the disk holds them now.
    std::uintmax_t bytes = 0;
    for (const std::string& part : {file, file + "-wal"}) {
      std::error_code ec;
      const auto n = fs::file_size(part, ec);
      if (!ec) bytes += n;
    }
    std::printf("journal of %ld rows (written in %.1f s, dropped %llu): file %.1f MiB\n", rows,
                fill, static_cast<unsigned long long>(journal.dropped()),
                static_cast<double>(bytes) / (1024 * 1024));
    std::sort(times.begin(), times.end());
    std::printf("  the 100 newest jobs as JSON (%zu bytes): median %.3f ms, p99 %.3f ms, worst %.3f ms\n",
                size, median(times), times[times.size() * 99 / 100], times.back());
    const std::string figure = "the 100 newest of " + std::to_string(rows) + " journal rows (file " +
                               std::to_string(bytes / (1024 * 1024)) + " MiB), median ms";
    bench::goal_line(figure.c_str(), median(times), "<", 5.0, "", 3);
  }
  fs::remove_all(work);
  fs::remove_all(disk);
  return 0;
}
