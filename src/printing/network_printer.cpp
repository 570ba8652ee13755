#include "printing/network_printer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/errors.hpp"
#include "platform/socket.hpp"

namespace quenmar {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

struct NetworkLink::Impl {
  asio::io_context io;
  Tcp::resolver resolver{io};
};

NetworkLink::NetworkLink() : impl_(std::make_unique<Impl>()) {}
NetworkLink::~NetworkLink() = default;

namespace {

// The completion of one asynchronous step, shared with its handler so that a
// handler running late (after a time-out) touches nothing else.
struct Step {
  bool done = false;
  error_code ec;
};

// Runs the loop's handlers until `step` completes or `deadline` passes.
bool run_until(asio::io_context& io, const Step& step, Clock::time_point deadline) {
  while (!step.done) {
    if (io.stopped()) io.restart();
    if (io.run_one_until(deadline) == 0 && (Clock::now() >= deadline || io.stopped()))
      return step.done;
  }
  return true;
}

// How long a cancelled step may take to report back (it reports at once).
constexpr auto kCancelGrace = std::chrono::seconds(5);

// What one look at the printer's input reads at most, and what a connection
// reads and drops in all (a printer answers a status request with a few
// bytes; anything more is noise).
constexpr std::size_t kDiscardChunk = 64 * 1024;
constexpr std::uint64_t kDiscardTotal = 1024 * 1024;

std::string message_of(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return system_message(ec.value());
  if (ec == asio::error::host_not_found) return "Nome da impressora não encontrado";
  if (ec == asio::error::host_not_found_try_again)
    return "Falha temporária ao procurar o nome da impressora";
  if (ec == asio::error::no_data || ec == asio::error::not_found)
    return "O nome da impressora não tem endereço";
  if (ec == asio::error::eof) return "A impressora encerrou a conexão";
  return system_message(static_cast<std::error_code>(ec));
}

int errno_of(const error_code& ec) {
  return ec.category() == boost::system::system_category() ? ec.value() : EIO;
}

SystemFailure failure(int code, const std::string& message) {
  return failure_with_text(std::error_code(code, std::system_category()), message);
}

}  // namespace

struct NetworkConnection::Impl {
  Impl(NetworkLink::Impl& l, std::string n, std::chrono::milliseconds s)
      : link(l), socket(l.io), name(std::move(n)), stall(s) {}

  // Bytes of the connection the printer has acknowledged, when the system
  // tells.
  std::optional<std::uint64_t> acknowledged() const {
    if (!baseline) return std::nullopt;
    const auto now = acknowledged_sequence(socket.native_handle());
    if (!now) return std::nullopt;
    return *now - *baseline;
  }

  bool all_acknowledged() const {
    const auto acked = acknowledged();
    return acked && *acked >= sent;
  }

  // Waits until the socket is ready for `what`; false when `deadline` comes
  // first.
  bool wait(Tcp::socket::wait_type what, Clock::time_point deadline) {
    auto step = std::make_shared<Step>();
    socket.async_wait(what, [step](const error_code& ec) {
      step->done = true;
      step->ec = ec;
    });
    if (run_until(link.io, *step, deadline)) return true;
    error_code ignored;
    socket.cancel(ignored);
    run_until(link.io, *step, Clock::now() + kCancelGrace);
    return false;
  }

  // Reads and drops what the printer has sent, up to kDiscardChunk bytes a
  // call and, unless `to_the_end`, kDiscardTotal for the connection: a
  // printer that keeps sending can neither hold the caller nor make it read
  // without end (past the total its bytes wait unread; the acknowledgements
  // still tell what it took). At the end of a job the caller reads on to the
  // printer's close under its own deadline. The error of a broken
  // connection, if any; `more` tells whether bytes may be waiting still.
  error_code discard_input(bool to_the_end = false, bool* more = nullptr) {
    char buffer[16 * 1024];
    std::size_t read = 0;
    if (more) *more = false;
    while (to_the_end || discarded < kDiscardTotal) {
      if (read >= kDiscardChunk) {
        if (more) *more = true;
        return {};
      }
      error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (!ec) {
        read += n;
        discarded += n;
        continue;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
      if (ec == asio::error::interrupted) continue;
      if (ec == asio::error::eof) {
        peer_closed = true;
        return {};
      }
      return ec;
    }
    return {};
  }

  // What the printer got of the job, for the messages of a failed job.
  std::string progress() const {
    const std::uint64_t total = job_bytes;
    const auto acked = acknowledged();
    std::string text = "; ";
    if (acked) {
      const std::uint64_t job = *acked > request_bytes ? *acked - request_bytes : 0;
      text += "a impressora confirmou " + std::to_string(std::min(job, total)) + " de " +
              std::to_string(total) + " bytes; ";
    }
    return text + "o trabalho não será reenviado";
  }

  SystemFailure broken(const error_code& ec) const {
    return failure(errno_of(ec), message_of(ec) + " (" + name + ")" + progress());
  }

  SystemFailure stalled() const {
    return failure(ETIMEDOUT,
                   "Tempo esgotado: a impressora não recebe dados (" + name + ")" + progress());
  }

  // Every byte acknowledged, and the printer neither closed nor broke the
  // connection: a printer's system acknowledges what waits in a connection
  // the printer has not taken yet (still in its queue of new connections),
  // so the acknowledgements alone do not say that the printer read the job.
  SystemFailure not_closed() const {
    return failure(ETIMEDOUT, "Tempo esgotado: a impressora não encerrou a conexão (" + name +
                                  ")" + progress());
  }

  SystemFailure closed_early() const {
    return failure(ECONNRESET, message_of(asio::error::eof) + " (" + name + ")" + progress());
  }

  NetworkLink::Impl& link;
  mutable Tcp::socket socket;  // native_handle() is not const
  std::string name;            // tcp://HOST:PORT
  std::chrono::milliseconds stall;
  std::uint64_t sent = 0;           // bytes handed to the connection
  std::uint64_t request_bytes = 0;  // of which status requests
  std::uint64_t job_bytes = 0;      // bytes of the job, handed over or not
  std::optional<std::uint64_t> baseline;
  std::uint64_t discarded = 0;  // bytes from the printer read and dropped
  bool peer_closed = false;
  bool finished = false;  // the printer closed the connection after the whole job
};

NetworkConnection::NetworkConnection(NetworkLink& link, const NetworkPrinterAddress& address,
                                     std::chrono::milliseconds connect_timeout,
                                     std::chrono::milliseconds stall_timeout)
    : impl_(std::make_unique<Impl>(link.impl(), address.text(), stall_timeout)) {
  Impl& c = *impl_;
  asio::io_context& io = c.link.io;
  const auto deadline = Clock::now() + connect_timeout;
  std::vector<Tcp::endpoint> endpoints;
  error_code ec;
  const auto ip = asio::ip::make_address(address.host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, address.port);
  } else {
    auto step = std::make_shared<Step>();
    auto found = std::make_shared<std::vector<Tcp::endpoint>>();
    c.link.resolver.async_resolve(
        address.host, std::to_string(address.port), Tcp::resolver::numeric_service,
        [step, found](const error_code& e, const Tcp::resolver::results_type& results) {
          step->done = true;
          step->ec = e;
          for (const auto& r : results) found->push_back(r.endpoint());
        });
    if (!run_until(io, *step, deadline)) {
      // The system's lookup cannot be interrupted: its late answer is dropped.
      c.link.resolver.cancel();
      throw failure(ETIMEDOUT, "Tempo esgotado ao procurar o nome da impressora (" + c.name + ")");
    }
    if (step->ec) throw failure(errno_of(step->ec), message_of(step->ec) + " (" + c.name + ")");
    endpoints = std::move(*found);
    if (endpoints.empty())
      throw failure(EADDRNOTAVAIL, "O nome da impressora não tem endereço (" + c.name + ")");
  }

  auto step = std::make_shared<Step>();
  asio::async_connect(c.socket, endpoints, [step](const error_code& e, const Tcp::endpoint&) {
    step->done = true;
    step->ec = e;
  });
  if (!run_until(io, *step, deadline)) {
    error_code ignored;
    c.socket.close(ignored);
    run_until(io, *step, Clock::now() + kCancelGrace);
    throw failure(ETIMEDOUT, "Tempo esgotado ao conectar (" + c.name + ")");
  }
  if (step->ec) throw failure(errno_of(step->ec), message_of(step->ec) + " (" + c.name + ")");
  c.socket.non_blocking(true, ec);
  if (ec) throw failure(errno_of(ec), message_of(ec) + " (" + c.name + ")");
  c.baseline = acknowledged_sequence(c.socket.native_handle());
}

NetworkConnection::~NetworkConnection() {
  Impl& c = *impl_;
  error_code ignored;
  const bool failed_job = c.job_bytes > 0 && !c.finished;
  if (c.socket.is_open() && (failed_job || (c.baseline && !c.all_acknowledged()))) {
    // A job that failed: drop what the system still holds for the printer,
    // so no part of it prints later, after the client was told it failed.
    c.socket.set_option(asio::socket_base::linger(true, 0), ignored);
  } else {
    // Unread bytes at the close would make it a reset, which some printers
    // answer by dropping what they hold: read them first.
    c.discard_input();
  }
  c.socket.close(ignored);
}

void NetworkConnection::write(std::string_view bytes) {
  Impl& c = *impl_;
  c.job_bytes += bytes.size();
  auto deadline = Clock::now() + c.stall;
  while (!bytes.empty()) {
    error_code ec;
    const std::size_t n = c.socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (!ec) {
      bytes.remove_prefix(n);
      c.sent += n;
      // The time-out counts from the last byte the printer took.
      deadline = Clock::now() + c.stall;
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec != asio::error::would_block && ec != asio::error::try_again) throw c.broken(ec);
    if (!c.wait(Tcp::socket::wait_write, deadline)) throw c.stalled();
  }
}

PrinterStatus NetworkConnection::query_status(std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  const auto deadline = Clock::now() + timeout;
  if (const auto ec = c.discard_input()) throw c.broken(ec);
  std::string_view request = kStatusRequest;
  while (!request.empty()) {
    error_code ec;
    const std::size_t n = c.socket.write_some(asio::buffer(request.data(), request.size()), ec);
    if (!ec) {
      request.remove_prefix(n);
      c.sent += n;
      c.request_bytes += n;
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec != asio::error::would_block && ec != asio::error::try_again) throw c.broken(ec);
    if (!c.wait(Tcp::socket::wait_write, deadline)) {
      PrinterStatus s;
      s.reason = "a impressora não aceitou a consulta de estado a tempo";
      return s;
    }
  }
  std::string answer;
  char buffer[kStatusAnswerSize];
  while (answer.size() < kStatusAnswerSize && !c.peer_closed) {
    error_code ec;
    const std::size_t n =
        c.socket.read_some(asio::buffer(buffer, kStatusAnswerSize - answer.size()), ec);
    if (!ec) {
      answer.append(buffer, n);
    } else if (ec == asio::error::eof) {
      c.peer_closed = true;
    } else if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (!c.wait(Tcp::socket::wait_read, deadline)) break;
    } else if (ec != asio::error::interrupted) {
      throw c.broken(ec);
    }
  }
  return decode_status(answer);
}

void NetworkConnection::finish() {
  Impl& c = *impl_;
  error_code ec;
  c.socket.shutdown(Tcp::socket::shutdown_send, ec);
  if (ec) throw c.broken(ec);
  // The printer has the job once it has read to our end and closed its side
  // in turn (a raw-port printer closes at the end of the data). Before that,
  // a reset or any error fails the job, even with every byte acknowledged.
  auto deadline = Clock::now() + c.stall;
  std::optional<std::uint64_t> last;
  // Acknowledgements raise no event: while some are missing, look again
  // after a pause that starts short (a printer nearby answers within
  // microseconds) and doubles up to 50 ms; once all are in, wait for the
  // printer's bytes or its close.
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    bool more = false;
    if (const auto broken = c.discard_input(/*to_the_end=*/true, &more)) throw c.broken(broken);
    const auto acked = c.acknowledged();
    // A system that does not tell: the printer's close is all we know.
    const bool all = !acked || *acked >= c.sent;
    if (c.peer_closed) {
      // Closed before taking every byte: what was still on the way is reset.
      if (!all) throw c.closed_early();
      c.finished = true;
      return;
    }
    if (acked && (!last || *acked > *last)) {
      last = acked;
      deadline = Clock::now() + c.stall;
    }
    if (Clock::now() >= deadline) throw all ? c.not_closed() : c.stalled();
    if (more) continue;
    if (all) {
      c.wait(Tcp::socket::wait_read, deadline);
    } else {
      std::this_thread::sleep_until(std::min(deadline, Clock::now() + pause));
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
    }
  }
}

}  // namespace quenmar
