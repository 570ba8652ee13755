// A bounded soak of the service program: prints over both transports while
// hostile clients guess passwords, hold requests unfinished and send garbage,
// and the network printer (the tests' fake ESC/POS printer) cycles through
// its faults: stalls, breaks mid-job, refuses connections, sends without
// pause. Then every job is accounted for: answered "Realizada com sucesso."
// and printed whole exactly once, or answered "Erro: " and printed at most once;
// a job with no answer, a success not printed whole, or a job printed twice
// is a fault. Resident memory and open descriptors
// of the service are shown at start, at their peak and at the end. Loopback
// only; stops by itself.
//   bench_soak BIN_DIR SECONDS      (exit 1 when a job is not accounted for)
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/tcp_client.hpp"
#include "protocol/print_value.hpp"
#include "support/fake_printer.hpp"
#include "support/http_test_client.hpp"
#include "support/ports.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* kOk = "Realizada com sucesso.";

struct Job {
  std::string marker;  // unique, on the job's first line
  std::string transport;
  std::string answer;  // the status text, or what the client saw instead
  const char* fault = "";  // the printer's fault when the answer came
};

struct Figures {
  long rss = 0, hwm = 0;
  std::size_t fds = 0;
};

Figures sample(pid_t pid) {
  return {test::status_kb(pid, "VmRSS"), test::status_kb(pid, "VmHWM"),
          test::open_descriptors(pid)};
}

std::string receipt(const std::string& marker) {
  std::string text = marker + " Recibo de teste\n";
  for (int i = 1; i <= 30; ++i) text += "Item " + std::to_string(i) + " Cafe com leite  R$ 7,50\n";
  // Again on the last line: a job printed whole shows its marker twice.
  return text + "Fim " + marker + "\n";
}

// The print value in a path segment: its '%' escaped once more.
std::string path_segment(const std::string& text) {
  std::string out;
  for (const char c : encode_print_value(text)) out += c == '%' ? std::string("%25") : std::string(1, c);
  return out;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

// The status text of a raw HTTP answer ({"result":["..."]}), or the answer's
// first line when it has none.
std::string status_of(const std::string& answer) {
  const auto at = answer.find("{\"result\":[\"");
  if (at == std::string::npos) {
    const auto line = answer.substr(0, answer.find("\r\n"));
    return line.empty() ? "sem resposta" : line;
  }
  const auto start = at + 12;
  std::string s = answer.substr(start, answer.find("\"]}", start) - start);
  // The JSON escapes of the Portuguese status texts.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\\u00E1", "á"}, {"\\u00E3", "ã"}, {"\\u00E7", "ç"}, {"\\u00ED", "í"},
           {"\\u00F3", "ó"}, {"\\u00E9", "é"}, {"\\u00EA", "ê"}, {"\\r", "\r"}, {"\\n", "\n"}}) {
    for (std::size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
  }
  return s;
}

// How many times each marker was printed.
std::map<std::string, std::size_t> printed_markers(const std::string& printed) {
  std::map<std::string, std::size_t> count;
  constexpr std::size_t kMarker = 13;  // "SOAK-0000000-"
  for (std::size_t at = printed.find("SOAK-"); at != std::string::npos;
       at = printed.find("SOAK-", at + 5))
    if (at + kMarker <= printed.size()) ++count[printed.substr(at, kMarker)];
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_soak BIN_DIR SECONDS\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path bin = argv[1];
  const auto duration = std::chrono::duration<double>(std::atof(argv[2]));

  test::TempDir dir;
  const fs::path work = dir.path();
  for (const char* f : {"QuenmarDatasnapPrinterService", "libquenmar_page.so", "quenmar-config"})
    fs::copy_file(bin / f, work / f);
  test::FakeNetworkPrinter printer;
  const int porta = test::free_porta();
  if (porta < 0) return 2;
  const auto http_port = static_cast<unsigned short>(porta);
  const auto tcp_port = static_cast<unsigned short>(10000 + porta);
  const std::string config = (work / "quenmar-config").string() + " --dir " + work.string() +
                             " set Porta=" + std::to_string(porta) +
                             " Usuario=SOAK Senha=SOAK op_impr=1 vimpressora=" + printer.address() +
                             " vtipo_impressora=EPSON condensa=N corta=N >/dev/null";
  if (std::system(config.c_str()) != 0) return 2;
  const pid_t pid = test::spawn({(work / "QuenmarDatasnapPrinterService").string()},
                                {{"QUENMAR_ERROR_DIR", work.c_str()}, {"STATE_DIRECTORY", work.c_str()}},
                                (work / "service.log").string());
  for (int i = 0; i < 200 && !(test::accepts(http_port) && test::accepts(tcp_port)); ++i)
    std::this_thread::sleep_for(50ms);
  if (!test::accepts(http_port) || !test::accepts(tcp_port)) {
    std::fprintf(stderr, "the service did not start\n");
    ::kill(pid, SIGKILL);
    return 2;
  }
  std::this_thread::sleep_for(500ms);
  const Figures start = sample(pid);
  Figures peak = start;

  std::mutex mutex;
  std::vector<Job> jobs;
  std::atomic<int> next{0};
  std::atomic<bool> running{true};
  std::atomic<long> guesses{0}, held{0}, garbage{0}, breaks{0};
  std::atomic<const char*> fault{"none"};
  const auto record = [&](Job job) {
    job.fault = fault.load();
    std::lock_guard lock(mutex);
    jobs.push_back(std::move(job));
  };
  const auto marker = [&] {
    char m[32];
    std::snprintf(m, sizeof m, "SOAK-%07d-", next++);
    return std::string(m);
  };

  std::vector<std::thread> threads;
  // Prints over HTTP, one new connection each.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      while (running) {
        Job job{marker(), "HTTP", {}};
        const std::string target = "/datasnap/rest/TServerMethods1/print_texto/SOAK/SOAK/" +
                                   path_segment(receipt(job.marker)) + "/";
        job.answer = status_of(test::raw_exchange(http_port, get(target), 60000));
        record(std::move(job));
      }
    });
  // Prints over TCP, a connection kept for a few calls.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (running) {
        TcpClientOptions options;
        options.timeout = 60s;
        try {
          TcpClient client("127.0.0.1", tcp_port, "SOAK", "SOAK", options);
          for (int i = 0; i < 10 && running; ++i) {
            Job job{marker(), "TCP", {}};
            try {
              job.answer = client.print_texto("SOAK", "SOAK", encode_print_value(receipt(job.marker)));
            } catch (const std::exception& e) {
              job.answer = std::string("sem resposta: ") + e.what();
              record(std::move(job));
              break;
            }
            record(std::move(job));
          }
        } catch (const std::exception&) {
          // The connection itself failed: no job was sent on it.
          std::this_thread::sleep_for(50ms);
        }
      }
    });
  // Wrong passwords over both transports, from addresses that change.
  threads.emplace_back([&] {
    for (int i = 0; running; ++i) {
      const std::string from = "127.0.3." + std::to_string(1 + i % 50);
      if (i % 2) {
        test::raw_exchange(http_port, get("/datasnap/rest/TServerMethods1/print_texto/SOAK/X/QQ%253D%253D/"), 15000, from);
      } else {
        TcpClientOptions options;
        options.timeout = 15s;
        options.local_address = from;
        try {
          TcpClient client("127.0.0.1", tcp_port, "SOAK", "X", options);
        } catch (const std::exception&) {
        }
      }
      ++guesses;
    }
  });
  // Requests held unfinished (a long request line), then dropped; and bytes
  // that are no protocol on the TCP port.
  threads.emplace_back([&] {
    const std::string part = "GET /datasnap/rest/TServerMethods1/print_texto/SOAK/SOAK/" +
                             std::string(512 * 1024, 'Q');
    while (running) {
      std::vector<std::thread> holders;
      for (int i = 0; i < 20; ++i)
        holders.emplace_back([&] {
          test::raw_exchange(http_port, part, 1500);
          ++held;
        });
      for (auto& h : holders) h.join();
      test::raw_exchange(tcp_port, std::string(4096, '\x7f'), 1000);
      ++garbage;
    }
  });
  // The printer's faults, in turn.
  threads.emplace_back([&] {
    const std::vector<std::pair<const char*, std::function<void(bool)>>> faults = {
        {"stall", [&](bool on) { printer.stall(on); }},
        {"chatter", [&](bool on) { printer.chatter(on); }},
        {"break", [&](bool on) {
           if (!on) return;
           printer.break_after(700);
           ++breaks;
         }},
        {"refuse", [&](bool on) { printer.refuse(on); }},
    };
    for (std::size_t i = 0; running; ++i) {
      auto& f = faults[i % faults.size()];
      fault = f.first;
      f.second(true);
      for (int k = 0; k < 15 && running; ++k) std::this_thread::sleep_for(100ms);
      f.second(false);
      fault = "none";
      for (int k = 0; k < 15 && running; ++k) std::this_thread::sleep_for(100ms);
    }
  });

  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(250ms);
    const Figures now = sample(pid);
    peak.rss = std::max(peak.rss, now.rss);
    peak.fds = std::max(peak.fds, now.fds);
  }
  running = false;
  for (auto& t : threads) t.join();
  printer.stall(false);
  printer.chatter(false);
  printer.refuse(false);
  // What the service keeps once the load has gone.
  std::this_thread::sleep_for(5s);
  const Figures after = sample(pid);
  const Figures final_hwm = after;

  const auto printed = printed_markers(printer.data());
  std::size_t ok = 0, erro = 0, unanswered = 0, twice = 0, lost = 0, other = 0;
  std::map<std::string, std::size_t> reasons;
  for (const auto& job : jobs) {
    const auto found = printed.find(job.marker);
    const std::size_t n = found == printed.end() ? 0 : found->second;
    if (n > 2) ++twice;
    if (job.answer == kOk) {
      ++ok;
      if (n != 2) {
        ++lost;
        ++reasons["success printed " + std::to_string(n) + " of 2 markers, " + job.transport +
                  ", printer fault: " + job.fault];
      }
    } else if (job.answer.rfind("Erro: ", 0) == 0) {
      ++erro;
      ++reasons[job.answer.substr(0, job.answer.find_first_of("(\r")) +
                (job.answer.find("confirmou") != std::string::npos ? "(... confirmou ...)" : "")];
    } else if (job.answer.rfind("sem resposta", 0) == 0) {
      ++unanswered;
      ++reasons[job.transport + " " + job.answer];
    } else {
      ++other;
      ++reasons[job.transport + " " + job.answer];
    }
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);

  std::printf("soak of %.0f s: %zu jobs (%zu over HTTP, %zu over TCP)\n", duration.count(),
              jobs.size(),
              static_cast<std::size_t>(std::count_if(jobs.begin(), jobs.end(),
                                                     [](const Job& j) { return j.transport == "HTTP"; })),
              static_cast<std::size_t>(std::count_if(jobs.begin(), jobs.end(),
                                                     [](const Job& j) { return j.transport == "TCP"; })));
  std::printf("  answered \"%s\" (printed whole exactly once): %zu\n", kOk, ok);
  std::printf("  answered \"Erro: \" (printed at most once): %zu\n", erro);
  std::printf("  success not printed whole exactly once: %zu; printed twice: %zu; no answer: %zu; "
              "other answer: %zu\n",
              lost, twice, unanswered, other);
  for (const auto& [reason, n] : reasons) std::printf("    %5zu  %s\n", n, reason.c_str());
  std::printf("  hostile: %ld wrong-password attempts, %ld requests held unfinished, %ld garbage "
              "connections\n",
              guesses.load(), held.load(), garbage.load());
  std::printf("  service VmRSS kB: start %ld, peak %ld (VmHWM %ld), end %ld (5 s after the load)\n",
              start.rss, peak.rss, final_hwm.hwm, after.rss);
  std::printf("  service open descriptors: start %zu, peak %zu, end %zu\n", start.fds, peak.fds,
              after.fds);
  std::printf("  printer breaks after 700 bytes: %ld\n", breaks.load());
  const bool accounted = lost == 0 && twice == 0 && unanswered == 0 && other == 0;
  std::printf("  every job accounted for: %s\n", accounted ? "yes" : "NO");
  return accounted ? 0 : 1;
}
