/*
 * Runs the network threads for the container's whole life and opens and closes the TCP and HTTP
 * transports on them. DSServer's Start() and Stop() lead to open_transports() and
 * close_transports(); each opening takes the ports last given to set_ports() and builds new
 * services from a copy of the shared context. `mutex_` guards the ports and the pointer to the
 * current HTTP service.
 */
#include "server/server_container.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <system_error>

#include "platform/errors.hpp"
#include "platform/process.hpp"
#include "server/tcp/tcp_transport.hpp"
#include "settings/deployment.hpp"

namespace quenmar {

std::function<std::shared_ptr<Transport>(ServerContext)> deployment_tcp_transport(std::string dir) {
  // The key is read from the deployment values each time a transport is made, not when this
  // factory is.
  return [dir = std::move(dir)](ServerContext context) -> std::shared_ptr<Transport> {
    return std::make_shared<TcpTransport>(context, Deployment(dir).pc1_key());
  };
}
namespace {

SystemFailure port_refused(const std::string& what) {
  return failure_with_text(std::make_error_code(std::errc::invalid_argument), what);
}

}  // namespace

void DSServer::Start() {
  container_.open_transports();
}
void DSServer::Stop() {
  container_.close_transports();
}
bool DSServer::Started() const {
  return container_.listener_.started();
}

TServerContainer1::TServerContainer1(const SettingsStore& settings, PrintEngine& engine,
                                     TransportFactory make_tcp, HttpLimits http_limits,
                                     unsigned threads,
                                     std::shared_ptr<const DatabaseSetup> database)
    : context_{settings, engine, &guesses_, std::move(database)},
      make_tcp_(std::move(make_tcp)),
      http_limits_(http_limits) {
  context_.listener = &listener_;
  context_.metrics = &metrics_;
  // The threads run for the life of the container; Start and Stop only open
  // and close listeners.
  listener_.set_network_threads(threads);
  // Without this guard run() would return as soon as no work is pending, and the threads could end
  // before the first Start. Each thread's function holds a share of it.
  auto guard =
      std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor());
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this, guard] {
      lower_thread_priority();
      io_.run();
    });
}

TServerContainer1::~TServerContainer1() {
  listener_.stop();
  // Prints still queued report back to their connections through io_: let
  // them finish while it runs (a stuck device ends with its time-out).
  context_.engine.wait_idle();
  // The guard still counts as work, so stop() is what lets run() return and the joins finish.
  io_.stop();
  for (auto& t : threads_) t.join();
}

// Only stores the numbers; listeners already open keep theirs until the next Stop and Start.
void TServerContainer1::set_ports(int tcp_port, int ds_port, int http_port) {
  std::lock_guard lock(mutex_);
  tcp_port_ = tcp_port;
  ds_port_ = ds_port;
  http_port_ = http_port;
}

int TServerContainer1::tcp_port() const {
  std::lock_guard lock(mutex_);
  return tcp_port_;
}
int TServerContainer1::ds_port() const {
  std::lock_guard lock(mutex_);
  return ds_port_;
}
int TServerContainer1::http_port() const {
  std::lock_guard lock(mutex_);
  return http_port_;
}

HttpService* TServerContainer1::http_service() const {
  std::lock_guard lock(mutex_);
  return http_.get();
}

void TServerContainer1::open_transports() {
  std::lock_guard lock(mutex_);
  if (listener_.started()) return;
  // Checked before anything is opened: a Porta of 70000 gives TCP port 170000 and is refused here.
  if (tcp_port_ < 1 || tcp_port_ > 65535)
    throw port_refused("Porta TCP inválida: " + std::to_string(tcp_port_) +
                       " (a porta TCP é \"1\" seguido da porta configurada e deve estar entre 1 "
                       "e 65535; use uma porta de até 4 dígitos)");
  if (http_port_ < 1 || http_port_ > 65535)
    throw port_refused("Porta HTTP inválida: " + std::to_string(http_port_) +
                       " (deve estar entre 1 e 65535)");
  context_.monitor = monitor_source_ ? monitor_source_() : nullptr;
  ServerContext context = context_;
  // Port 0 in the facts stands for no TCP transport.
  context.facts = {http_port_, make_tcp_ ? tcp_port_ : 0, std::chrono::system_clock::now()};
  auto http = std::make_shared<HttpService>(context, http_limits_);
  std::vector<Listener::Binding> bindings;
  if (make_tcp_) bindings.push_back({make_tcp_(context), static_cast<unsigned short>(tcp_port_)});
  bindings.push_back({http, static_cast<unsigned short>(http_port_)});
  listener_.start(bindings);
  // Set only once the listener has started, so a start that throws does not replace the stored
  // service.
  http_ = std::move(http);
}

void TServerContainer1::close_transports() {
  listener_.stop();
  // The sessions end with the service; a Start that came in meanwhile keeps its own.
  std::lock_guard lock(mutex_);
  if (listener_.started() || !http_) return;
  http_->sessions().clear();
  http_.reset();
}

}  // namespace quenmar
