// Connection-level load for the HTTP benchmarks:
//   bench_conn http-close PORT PATH THREADS SECONDS   one new connection per request
//   bench_conn raw-close  PORT FILE THREADS SECONDS   one new connection per job, the
//                                                     file's bytes sent raw (p910nd)
//   bench_conn idle       PORT PATH COUNT SECONDS     COUNT keep-alive connections, one
//                                                     request each, then held open
//   bench_conn held       PORT KIB COUNT SECONDS      COUNT connections that each send KIB
//                                                     KiB of a request line that never
//                                                     ends, then are held open
//   bench_conn guess      PORT PATH 1 SECONDS         one keep-alive connection asking PATH
//                                                     (a wrong password) again and again
//   bench_conn guess-one  PORT PATH N SECONDS         N connections at once from one address
//                                                     (127.0.0.9), each asking PATH again
//                                                     and again
//   bench_conn guess-many PORT PATH N SECONDS         N clients at once, each from a new
//                                                     address (127.1.x.y) every 5 guesses
//   bench_conn sequence   PORT PATH COUNT 0           one keep-alive connection asking PATH
//                                                     COUNT times, one after another
// Prints "<jobs>/s p50=<ms> p99=<ms>" (idle: the number of connections held;
// held: how many the server kept and how many it refused; guess: answers/s;
// guess-one and guess-many: wrong-password answers/s, and busy answers/s).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

int connect_to(int port, const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one HTTP response (headers and Content-Length body); its status in
// `status` when given.
bool read_response(int fd, int* status = nullptr) {
  std::string in;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    const auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    auto cl = in.find("Content-Length: ");
    if (cl == std::string::npos) cl = in.find("content-length: ");
    const std::size_t length = cl == std::string::npos ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10);
    if (in.size() >= end + 4 + length) {
      if (status) *status = std::atoi(in.c_str() + 9);
      return in.compare(9, 3, "200") == 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: bench_conn http-close|raw-close|idle|held|guess|sequence PORT PATH|FILE|KIB N "
                 "SECONDS\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string arg = argv[3];
  const int n = std::atoi(argv[4]);
  const double seconds = std::atof(argv[5]);

  if (mode == "held") {
    const std::string req = "GET /datasnap/rest/TServerMethods1/print_texto/U/P/" +
                            std::string(static_cast<std::size_t>(std::atoi(arg.c_str())) * 1024, 'Q');
    std::vector<int> fds;
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int i = 0; i < n; ++i) fds.push_back(connect_to(port));
    // Refused: the send fails, or a 503 (or the close) comes back.
    for (int fd : fds)
      senders.emplace_back([&, fd] {
        if (fd < 0 || !send_all(fd, req)) return void(++refused);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) return;
        char b[16];
        const ssize_t got = ::recv(fd, b, sizeof b, 0);
        if (got <= 0 || std::string(b, static_cast<std::size_t>(got)).rfind("HTTP/1.1 503", 0) == 0)
          ++refused;
      });
    for (auto& t : senders) t.join();
    std::printf("%d connections sent %s KiB each: %d refused (503 or closed), %d held\n", n,
                arg.c_str(), refused.load(), n - refused.load());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (int fd : fds) ::close(fd);
    return 0;
  }

  if (mode == "guess") {
    const int fd = connect_to(port);
    const std::string req = "GET " + arg + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    long answers = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end && fd >= 0 && send_all(fd, req) && read_response(fd)) ++answers;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.1f/s (%ld answers in %.1f s)\n", answers / elapsed, answers, elapsed);
    if (fd >= 0) ::close(fd);
    return 0;
  }

  if (mode == "guess-one" || mode == "guess-many") {
    const std::string keep = "GET " + arg + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::atomic<bool> stop{false};
    std::atomic<long> refused{0}, busy{0}, next_address{0};
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int t = 0; t < n; ++t)
      clients.emplace_back([&] {
        while (!stop) {
          char from[32] = "127.0.0.9";
          if (mode == "guess-many") {
            const long a = next_address++;
            std::snprintf(from, sizeof from, "127.1.%ld.%ld", (a / 250) % 250, 1 + a % 250);
          }
          const int fd = connect_to(port, from);
          if (fd < 0) continue;
          // Five guesses from each new address; on one address, for ever.
          for (int i = 0; !stop && (mode == "guess-one" || i < 5); ++i) {
            int status = 0;
            if (!send_all(fd, keep) || (read_response(fd, &status), status == 0)) break;
            if (stop) break;
            if (status == 200) ++refused;
            if (status == 503) {
              ++busy;
              break;  // the server closes after a busy answer
            }
          }
          ::close(fd);
        }
      });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Answers that come after the end are not counted.
    for (auto& c : clients) c.join();
    std::printf("%.1f wrong-password answers/s, %.1f busy answers/s (%ld and %ld in %.1f s)\n",
                refused / elapsed, busy / elapsed, refused.load(), busy.load(), elapsed);
    return 0;
  }

  if (mode == "sequence") {
    const int fd = connect_to(port);
    const std::string req = "GET " + arg + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int answers = 0;
    while (answers < n && fd >= 0 && send_all(fd, req) && read_response(fd)) ++answers;
    std::printf("%d answers\n", answers);
    if (fd >= 0) ::close(fd);
    return answers == n ? 0 : 1;
  }

  if (mode == "idle") {
    std::vector<int> fds;
    const std::string req = "GET " + arg + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < n; ++i) {
      const int fd = connect_to(port);
      if (fd < 0 || !send_all(fd, req) || !read_response(fd)) break;
      fds.push_back(fd);
    }
    std::printf("%zu idle keep-alive connections\n", fds.size());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (int fd : fds) ::close(fd);
    return 0;
  }

  std::string payload;
  if (mode == "raw-close") {
    std::ifstream in(arg, std::ios::binary);
    payload.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    payload = "GET " + arg + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  }
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::mutex mutex;
  std::vector<double> latencies;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        const int fd = connect_to(port);
        bool ok = fd >= 0 && send_all(fd, payload);
        if (ok && mode == "http-close") ok = read_response(fd);
        if (ok && mode == "raw-close") {
          // Close our side and wait for the daemon to finish with the job.
          ::shutdown(fd, SHUT_WR);
          char b[256];
          while (::recv(fd, b, sizeof b, 0) > 0) {
          }
        }
        if (fd >= 0) ::close(fd);
        if (!ok) {
          ++failures;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  const auto pct = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
  };
  std::printf("%.0f/s p50=%.2fms p99=%.2fms failures=%ld\n", latencies.size() / elapsed, pct(0.5),
              pct(0.99), failures.load());
  return 0;
}
