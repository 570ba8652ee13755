// Calls per second through the TCP transport: one in-process server printing
// raw to /dev/null, 50 client threads with a connection each (the project's
// client library, filters on), 1 KiB receipts, for a fixed time.
//   bench_tcp [seconds=5] [clients=50]
#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "client/tcp_client.hpp"
#include "printing/print_engine.hpp"
#include "protocol/print_value.hpp"
#include "server/listener.hpp"
#include "server/tcp/tcp_transport.hpp"

using namespace quenmar;
using bench::Clock;

namespace {

// Needs `sorted` in ascending order; an empty vector gives 0. The index is cut down, not rounded:
// with 10 samples and p = 0.99, 0.99 * 9 = 8.91 picks index 8, the second largest.
double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 50;

  SettingsStore store;
  Settings s;
  s.Usuario = "BENCH";
  s.Senha = "BENCH";
  s.op_impr = "1";
  s.vimpressora = "/dev/null";
  store.publish(s);
  // Held by pointer, like the listener, so that main can end both in a chosen order before the io
  // threads are joined.
  auto engine = std::make_unique<PrintEngine>(nullptr);
  boost::asio::io_context io;
  // Keeps io.run() from returning while no handler is pending.
  auto work = boost::asio::make_work_guard(io);
  auto listener = std::make_unique<Listener>(io);
  listener->start(
      {{std::make_shared<TcpTransport>(ServerContext{store, *engine}, "Bench0123456789x"), 0}});
  // Port 0 above lets the system pick a free one, so the clients need the number really bound.
  const unsigned short port = listener->port(0);
  std::vector<std::thread> io_threads;
  for (int i = 0; i < 2; ++i) io_threads.emplace_back([&] { io.run(); });

  const std::string value = encode_print_value(bench::receipt());
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::atomic<long> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point end;
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&] {
      // Outside the try, so the calls timed before an exception still count.
      std::vector<double> mine;
      try {
        TcpClient client("127.0.0.1", port, "BENCH", "BENCH");
        ++ready;
        while (!go) std::this_thread::yield();
        while (Clock::now() < end) {
          const auto t0 = Clock::now();
          // A call answered with another status is a failure, yet its time is kept and it counts
          // in calls/s.
          if (client.print_texto("BENCH", "BENCH", value) != "Realizada com sucesso.") ++failures;
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      } catch (const std::exception& e) {
        // Counted here too: a client that cannot connect would otherwise leave main waiting for
        // `ready` forever.
        ++ready;
        ++failures;
        std::fprintf(stderr, "client: %s\n", e.what());
      }
      // Taken once per client after its loop, so the lock adds nothing to the timed calls.
      std::lock_guard lock(mutex);
      latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The clock starts once the clients have connected or failed, which leaves connection set-up out
  // of the figure.
  const auto start = Clock::now();
  // `end` is a plain variable: it must be written before `go`, whose atomic store makes it visible
  // to the waiting clients.
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : workers) t.join();
  // Measured up to the last join, since calls begun before `end` may finish after it.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  listener.reset();
  engine.reset();
  work.reset();
  io.stop();
  for (auto& t : io_threads) t.join();

  std::sort(latencies_ms.begin(), latencies_ms.end());
  std::printf(
      "TCP transport, %d connections, 1 KiB receipts, filters on: %.0f calls/s, p50 %.2f ms, "
      "p99 %.2f ms (%zu calls in %.1f s, %ld failed)\n",
      clients, static_cast<double>(latencies_ms.size()) / elapsed, percentile(latencies_ms, 0.50),
      percentile(latencies_ms, 0.99), latencies_ms.size(), elapsed, failures.load());
  return failures == 0 ? 0 : 1;
}
