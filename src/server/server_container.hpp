#pragma once
// The server container: the server DSServer1 with its two transports (the TCP
// transport on Port, the HTTP service on HttpPort), the listener that serves
// both and the threads that run it. One per process, alive until the process
// ends; the io_context runs for all of that time.
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/http/http_service.hpp"
#include "server/journal_service.hpp"
#include "server/listener.hpp"
#include "server/transport.hpp"
#include "settings/settings_holder.hpp"

namespace quenmar {

class TServerContainer1;

// Start, Stop and Started of the server.
class DSServer {
 public:
  explicit DSServer(TServerContainer1& container) : container_(container) {}
  // Opens every transport or none; throws std::system_error (Portuguese
  // message naming the port) and leaves everything closed on failure.
  void Start();
  // Closes the listeners and every live connection, and ends the HTTP
  // sessions; does nothing when stopped. Safe from any thread.
  void Stop();
  bool Started() const;

 private:
  TServerContainer1& container_;
};

class TServerContainer1;

// The TCP transport of a program whose implantacao.ini lives in `dir`: the
// cipher key is read (or generated once) at each start that needs it.
std::function<std::shared_ptr<Transport>(ServerContext)> deployment_tcp_transport(std::string dir);

class TServerContainer1 final : public PortTarget {
 public:
  // Makes the TCP transport at each start (it needs the deployment's cipher key).
  using TransportFactory = std::function<std::shared_ptr<Transport>(ServerContext)>;

  // `database`: what the sessions' database components are made from
  // (none: the standalone setup).
  TServerContainer1(const SettingsStore& settings, PrintEngine& engine,
                    TransportFactory make_tcp = {}, HttpLimits http_limits = {},
                    unsigned threads = 1, std::shared_ptr<const DatabaseSetup> database = nullptr);
  ~TServerContainer1() override;

  DSServer DSServer1{*this};

  // arruma_porta's target: the values take effect at the next Start.
  void set_ports(int tcp_port, int ds_port, int http_port) override;
  int tcp_port() const;
  int ds_port() const;
  int http_port() const;

  // DSServer1's Started, Stop and Start.
  bool started() const { return DSServer1.Started(); }
  void stop() { DSServer1.Stop(); }
  void start() { DSServer1.Start(); }
  // The test receipt with the settings as they stand, through the engine.
  void print_test_receipt(std::function<void(std::string)> done) {
    auto settings = context_.settings.snapshot();
    const bool graphic = settings->graphic();
    context_.engine.submit_test_receipt(
        std::move(settings),
        counted_job(&metrics_, {JobTransport::local, JobMethod::teste, graphic}, std::move(done)));
  }

  // The journal's newest job printed again (the tray menu's reprint).
  void reprint_last(std::function<void(std::string)> done) {
    const bool graphic = context_.settings.snapshot()->graphic();
    reprint_last_job(context_.settings, context_.engine, context_.journal,
                     counted_job(&metrics_, {JobTransport::local, JobMethod::reimprimir, graphic},
                                 std::move(done)));
  }

  // Where the monitoring login comes from, read at each Start.
  void set_monitor_login_source(std::function<std::shared_ptr<const MonitorLogin>()> source) {
    std::lock_guard lock(mutex_);
    monitor_source_ = std::move(source);
  }
  // The jobs counted and the metrics' text (GET /quenmar/metricas).
  ServerMetrics& metrics() { return metrics_; }
  // Journals the prints of both transports from the next Start on.
  void set_journal(JobJournal* journal) { context_.journal = journal; }
  JobJournal* journal() const { return context_.journal; }

  // The HTTP service while started (tests).
  HttpService* http_service() const;
  // Connections being served by both transports.
  std::size_t connections() const { return listener_.connections(); }
  // The bytes all connections together may hold for unanswered requests.
  void set_max_held_bytes(std::size_t bytes) { listener_.set_max_held_bytes(bytes); }
  const Listener& listener() const { return listener_; }

 private:
  friend class DSServer;
  void open_transports();
  void close_transports();

  GuessThrottle guesses_;  // shared by both transports, kept across restarts
  ServerMetrics metrics_;  // kept across restarts
  ServerContext context_;
  TransportFactory make_tcp_;
  HttpLimits http_limits_;
  boost::asio::io_context io_;
  Listener listener_{io_};
  std::vector<std::thread> threads_;

  mutable std::mutex mutex_;  // guards what follows; two Starts never run at once
  // The components' defined values until arruma_porta replaces them.
  int tcp_port_ = 211, ds_port_ = 211, http_port_ = 1234;
  std::shared_ptr<HttpService> http_;
  std::function<std::shared_ptr<const MonitorLogin>()> monitor_source_;
};

}  // namespace quenmar
