// A real Prometheus (Debian's package) scraping the service program: a
// private server on 127.0.0.1 with a throw-away configuration that logs in
// with the monitoring login, prints over both transports, then a query of
// Prometheus's API counts them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <regex>
#include <thread>

#include "client/http_client.hpp"
#include "client/tcp_client.hpp"
#include "protocol/print_value.hpp"
#include "support/http_test_client.hpp"
#include "support/ports.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using namespace std::chrono_literals;
using quenmar::test::read_file;
using quenmar::test::write_file;

namespace {

// The program `name` as found on PATH, or "".
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const auto end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// A free port for Prometheus's own web listener, away from the service's.
int free_web_port() {
  std::mt19937 random{std::random_device{}()};
  for (int tries = 0; tries < 200; ++tries) {
    const int p = 20000 + static_cast<int>(random() % 10000);
    if (test::port_free(p)) return p;
  }
  return -1;
}

// A private Prometheus, stopped by its pid when the test ends.
class PrivatePrometheus {
 public:
  PrivatePrometheus(const std::string& program, const std::string& folder,
                    const std::string& config, int port)
      : port_(port), log_(folder + "/prometheus.log") {
    write_file(folder + "/prometheus.yml", config);
    pid_ = test::spawn({program, "--config.file=" + folder + "/prometheus.yml",
                        "--storage.tsdb.path=" + folder + "/dados",
                        "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                       {}, log_);
  }
  ~PrivatePrometheus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  bool started() const { return pid_ > 0; }
  std::string log() const { return read_file(log_); }

  // The value of an instant query's only sample, or "" while there is none.
  std::string query(const std::string& promql) const {
    const test::HttpReply reply =
        test::curl("-s -G --data-urlencode 'query=" + promql +
                   "' 'http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query'");
    std::smatch m;
    static const std::regex kValue(R"re("value":\[[0-9.]+,"([^"]*)"\])re");
    return std::regex_search(reply.body, m, kValue) ? m[1].str() : std::string();
  }

 private:
  int port_;
  std::string log_;
  pid_t pid_ = -1;
};

using PrometheusScrapeTest = test::ServiceFixture;

}  // namespace

TEST_F(PrometheusScrapeTest, AQueryCountsTheJobsPrintedInTheTest) {
  const std::string program = on_path("prometheus");
  if (program.empty())
    GTEST_SKIP() << "prometheus não está instalado (apt-get install prometheus): "
                    "o teste com um Prometheus real não roda";
  const int porta = test::free_porta();
  const int web = free_web_port();
  ASSERT_GT(porta, 0);
  ASSERT_GT(web, 0);
  configure(porta);
  database_location();
  const std::string login = std::string(QUENMAR_BIN_DIR) + "/quenmar-config --dir '" +
                            prog_.string() + "' monitor-login prometheus <<< olho-vivo >/dev/null";
  ASSERT_EQ(std::system(("bash -c \"" + login + "\"").c_str()), 0);
  ASSERT_TRUE(start()) << output();

  // Three prints over HTTP, two over TCP, and one refused (no job).
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(http_print("127.0.0.1", static_cast<unsigned short>(porta), "CAIXA", "SEGREDO",
                         "recibo " + std::to_string(i), false)
                  .text,
              "Realizada com sucesso.");
  {
    TcpClient tcp("127.0.0.1", static_cast<unsigned short>(10000 + porta), "CAIXA", "SEGREDO");
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(tcp.print_texto("CAIXA", "SEGREDO", encode_print_value("pelo TCP")),
                "Realizada com sucesso.");
    tcp.close();
  }
  EXPECT_NE(
      http_print("127.0.0.1", static_cast<unsigned short>(porta), "CAIXA", "ERRADA", "x", false)
          .text,
      "Realizada com sucesso.");

  const std::string folder = dir_.file("prometheus");
  std::filesystem::create_directories(folder);
  PrivatePrometheus prometheus(program, folder,
                               "global:\n"
                               "  scrape_interval: 1s\n"
                               "  scrape_timeout: 1s\n"
                               "scrape_configs:\n"
                               "  - job_name: quenmar\n"
                               "    metrics_path: /quenmar/metricas\n"
                               "    basic_auth:\n"
                               "      username: prometheus\n"
                               "      password: olho-vivo\n"
                               "    static_configs:\n"
                               "      - targets: ['127.0.0.1:" +
                                   std::to_string(porta) +
                                   "']\n"
                                   "        labels:\n"
                                   "          loja: teste\n",
                               web);
  ASSERT_TRUE(prometheus.started());
  // Prometheus starts, scrapes every second; a loaded machine may take a while.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  std::string printed;
  while (std::chrono::steady_clock::now() < deadline) {
    printed = prometheus.query(R"(sum(quenmar_jobs_total{loja="teste",resultado="sucesso"}))");
    if (printed == "5") break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(printed, "5") << prometheus.log();
  EXPECT_EQ(prometheus.query(R"(sum(quenmar_jobs_total{transporte="TCP"}))"), "2");
  EXPECT_EQ(prometheus.query(R"(quenmar_refused_credentials_total{transporte="HTTP"})"), "1");
  EXPECT_EQ(prometheus.query(R"(up{job="quenmar",loja="teste"})"), "1");
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}
