#include "server/server_container.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/errors.hpp"

namespace quenmar {
namespace {

std::system_error port_refused(const std::string& what) {
  return std::system_error(std::make_error_code(std::errc::invalid_argument), what);
}

// The message of a failed open, with a hint for the privileged ports.
std::system_error open_failure(const std::system_error& e, const char* transport, int port) {
  std::string text = "Não foi possível abrir a porta " + std::to_string(port) + " (" + transport +
                     "): " + system_message(e.code());
  if ((e.code().value() == EACCES || e.code().value() == EPERM) && port < 1024)
    text += ". Portas abaixo de 1024 exigem privilégio de administrador (root ou "
            "CAP_NET_BIND_SERVICE)";
  return std::system_error(e.code(), text);
}

}  // namespace

void DSServer::Start() { container_.open_transports(); }
void DSServer::Stop() { container_.close_transports(); }
bool DSServer::Started() const {
  std::lock_guard lock(container_.mutex_);
  return container_.started_;
}

TServerContainer1::TServerContainer1(const SettingsStore& settings, PrintEngine& engine,
                                     TransportFactory make_tcp, HttpLimits http_limits,
                                     unsigned threads)
    : context_{settings, engine}, make_tcp_(std::move(make_tcp)), http_limits_(http_limits) {
  // The threads run for the life of the container; Start and Stop only open
  // and close listeners.
  auto guard = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io_.get_executor());
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this, guard] {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);
      io_.run();
    });
}

TServerContainer1::~TServerContainer1() {
  close_transports();
  // Prints still queued report back to their connections through io_: let
  // them finish while it runs (a stuck device ends with its time-out).
  context_.engine.wait_idle();
  io_.stop();
  for (auto& t : threads_) t.join();
}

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

void TServerContainer1::open_transports() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  if (tcp_port_ < 1 || tcp_port_ > 65535)
    throw port_refused("Porta TCP inválida: " + std::to_string(tcp_port_) +
                       " (a porta TCP é \"1\" seguido da porta configurada e deve estar entre 1 "
                       "e 65535; use uma porta de até 4 dígitos)");
  if (http_port_ < 1 || http_port_ > 65535)
    throw port_refused("Porta HTTP inválida: " + std::to_string(http_port_) +
                       " (deve estar entre 1 e 65535)");
  auto http = std::make_unique<HttpService>(io_, context_, http_limits_);
  std::unique_ptr<Transport> tcp = make_tcp_ ? make_tcp_(io_, context_) : nullptr;
  if (tcp) {
    try {
      tcp->open(static_cast<unsigned short>(tcp_port_));
    } catch (const std::system_error& e) {
      throw open_failure(e, "TCP", tcp_port_);
    }
  }
  try {
    http->open(static_cast<unsigned short>(http_port_));
  } catch (const std::system_error& e) {
    if (tcp) tcp->close();
    throw open_failure(e, "HTTP", http_port_);
  }
  http_ = std::move(http);
  tcp_ = std::move(tcp);
  started_ = true;
}

void TServerContainer1::close_transports() {
  std::unique_ptr<HttpService> http;
  std::unique_ptr<Transport> tcp;
  {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    started_ = false;
    http.swap(http_);
    tcp.swap(tcp_);
  }
  if (tcp) tcp->close();
  if (http) http->close();
}

}  // namespace quenmar
