#include "printing/network_printer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/errors.hpp"
#include "platform/socket.hpp"

namespace quenmar {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// The resolver only: a connection waits on its own socket with the system's
// plain wait, which costs fewer calls than an event loop for one socket.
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

// What one look at the printer's input reads at most, and what a connection
// reads and drops in all (a printer answers a status request with a few
// bytes; anything more is noise).
constexpr std::size_t kDiscardChunk = 64 * 1024;
constexpr std::uint64_t kDiscardTotal = 1024 * 1024;

std::string message_of(const error_code& ec) {
  // The system category holds the socket calls' numbers: Winsock's on
  // Windows, which the errno table does not know.
  if (ec.category() == boost::system::system_category()) return native_message(ec.value());
  if (ec.category() == boost::system::generic_category()) return system_message(ec.value());
  if (ec == asio::error::host_not_found) return "Nome da impressora não encontrado";
  if (ec == asio::error::host_not_found_try_again)
    return "Falha temporária ao procurar o nome da impressora";
  if (ec == asio::error::no_data || ec == asio::error::not_found)
    return "O nome da impressora não tem endereço";
  if (ec == asio::error::eof) return "A impressora encerrou a conexão";
  return system_message(static_cast<std::error_code>(ec));
}

// A socket call's error number in the category Asio gives it, so that the
// comparisons with asio::error and the messages hold on both systems.
error_code socket_error(int native_code) {
  return error_code(native_code, boost::system::system_category());
}

bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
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
      : link(l), name(std::move(n)), stall(s) {}

  // Bytes of the connection the printer has acknowledged, when the system
  // tells.
  std::optional<std::uint64_t> acknowledged() const {
    if (!baseline) return std::nullopt;
    const auto now = acknowledged_sequence(socket.native());
    if (!now) return std::nullopt;
    return *now - *baseline;
  }

  bool all_acknowledged() const {
    const auto acked = acknowledged();
    return acked && *acked >= sent;
  }

  // Waits until the socket is ready to write (or read); false when
  // `deadline` comes first.
  bool wait(bool write, Clock::time_point deadline) const {
    return wait_socket(socket.native(), write, deadline);
  }

  // Sends what the system takes of `bytes` without waiting.
  error_code send(std::string_view bytes, std::size_t& n) {
    n = 0;
    return socket_error(socket.send(bytes.data(), bytes.size(), n));
  }

  error_code receive(char* buffer, std::size_t size, std::size_t& n) {
    n = 0;
    return socket_error(socket.receive(buffer, size, n));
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
      std::size_t n = 0;
      const error_code ec = receive(buffer, sizeof buffer, n);
      if (!ec && n == 0) {
        peer_closed = true;
        return {};
      }
      if (!ec) {
        read += n;
        discarded += n;
        continue;
      }
      if (would_block(ec)) return {};
      if (ec == asio::error::interrupted) continue;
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
  StreamSocket socket;
  std::string name;  // tcp://HOST:PORT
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
    if (!run_until(c.link.io, *step, deadline)) {
      // The system's lookup cannot be interrupted: its late answer is dropped.
      c.link.resolver.cancel();
      throw failure(ETIMEDOUT, "Tempo esgotado ao procurar o nome da impressora (" + c.name + ")");
    }
    if (step->ec) throw failure(errno_of(step->ec), message_of(step->ec) + " (" + c.name + ")");
    endpoints = std::move(*found);
    if (endpoints.empty())
      throw failure(EADDRNOTAVAIL, "O nome da impressora não tem endereço (" + c.name + ")");
  }

  // Each address in turn, all within the one deadline; the failure of the
  // last one tried is the job's.
  for (const Tcp::endpoint& endpoint : endpoints) {
    int code = c.socket.open(endpoint.protocol().family());
    if (code == 0) code = c.socket.connect(endpoint.data(), endpoint.size());
    if (connect_pending(code)) {
      const auto result = c.socket.wait_connected(deadline);
      if (!result) {
        c.socket.close();
        throw failure(ETIMEDOUT, "Tempo esgotado ao conectar (" + c.name + ")");
      }
      code = *result;
    }
    if (code == 0) break;
    c.socket.close();
    ec = socket_error(code);
  }
  if (!c.socket.is_open()) throw failure(errno_of(ec), message_of(ec) + " (" + c.name + ")");
  c.baseline = acknowledged_sequence(c.socket.native());
}

NetworkConnection::~NetworkConnection() {
  Impl& c = *impl_;
  // A job the printer took whole and closed on: nothing is left to read or
  // to drop. (The socket closes with the Impl.)
  if (!c.socket.is_open() || c.finished) return;
  const bool failed_job = c.job_bytes > 0;
  if (failed_job || (c.baseline && !c.all_acknowledged())) {
    // A job that failed: drop what the system still holds for the printer,
    // so no part of it prints later, after the client was told it failed.
    c.socket.drop_unsent_on_close();
  } else if (!c.peer_closed) {
    // Unread bytes at the close would make it a reset, which some printers
    // answer by dropping what they hold: read them first.
    c.discard_input();
  }
}

void NetworkConnection::write(std::string_view bytes) {
  Impl& c = *impl_;
  c.job_bytes += bytes.size();
  auto deadline = Clock::now() + c.stall;
  while (!bytes.empty()) {
    std::size_t n = 0;
    const error_code ec = c.send(bytes, n);
    if (!ec) {
      bytes.remove_prefix(n);
      c.sent += n;
      // The time-out counts from the last byte the printer took.
      deadline = Clock::now() + c.stall;
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (!would_block(ec)) throw c.broken(ec);
    if (!c.wait(/*write=*/true, deadline)) throw c.stalled();
  }
}

PrinterStatus NetworkConnection::query_status(std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  const auto deadline = Clock::now() + timeout;
  if (const auto ec = c.discard_input()) throw c.broken(ec);
  std::string_view request = kStatusRequest;
  while (!request.empty()) {
    std::size_t n = 0;
    const error_code ec = c.send(request, n);
    if (!ec) {
      request.remove_prefix(n);
      c.sent += n;
      c.request_bytes += n;
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (!would_block(ec)) throw c.broken(ec);
    if (!c.wait(/*write=*/true, deadline)) {
      PrinterStatus s;
      s.reason = "a impressora não aceitou a consulta de estado a tempo";
      return s;
    }
  }
  std::string answer;
  char buffer[kStatusAnswerSize];
  while (answer.size() < kStatusAnswerSize && !c.peer_closed) {
    std::size_t n = 0;
    const error_code ec = c.receive(buffer, kStatusAnswerSize - answer.size(), n);
    if (!ec && n == 0) {
      c.peer_closed = true;
    } else if (!ec) {
      answer.append(buffer, n);
    } else if (would_block(ec)) {
      if (!c.wait(/*write=*/false, deadline)) break;
    } else if (ec != asio::error::interrupted) {
      throw c.broken(ec);
    }
  }
  return decode_status(answer);
}

void NetworkConnection::finish() {
  Impl& c = *impl_;
  if (const int code = c.socket.shutdown_send()) throw c.broken(socket_error(code));
  // The printer has the job once it has read to our end and closed its side
  // in turn (a raw-port printer closes at the end of the data). Before that,
  // a reset or any error fails the job, even with every byte acknowledged.
  auto deadline = Clock::now() + c.stall;
  std::optional<std::uint64_t> last;
  bool all = false;  // every byte acknowledged (or a system that does not tell)
  // Acknowledgements raise no event: while some are missing, wait for the
  // printer's bytes or close only for a pause that starts short (a printer
  // nearby answers within microseconds; poll() makes it a millisecond) and
  // doubles up to 50 ms, and look at them again; once all are in, wait for
  // the bytes or the close alone.
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    if (!all) {
      const auto acked = c.acknowledged();
      // A system that does not tell: the printer's close is all we know.
      all = !acked || *acked >= c.sent;
      if (acked && (!last || *acked > *last)) {
        last = acked;
        deadline = Clock::now() + c.stall;
      }
    }
    if (Clock::now() >= deadline) throw all ? c.not_closed() : c.stalled();
    if (!c.wait(/*write=*/false, all ? deadline : std::min(deadline, Clock::now() + pause))) {
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
      continue;
    }
    // Read on to the close; a printer that keeps sending is read a chunk
    // at a time, each followed by the checks above.
    if (const auto broken = c.discard_input(/*to_the_end=*/true)) throw c.broken(broken);
    if (c.peer_closed) {
      // Closed before taking every byte: what was still on the way is reset.
      if (!all && !c.all_acknowledged()) throw c.closed_early();
      c.finished = true;
      return;
    }
  }
}

}  // namespace quenmar
