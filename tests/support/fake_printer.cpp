/*
 * Plays a receipt printer for the tests, over TCP or behind a pseudo-terminal, and offers a port
 * whose connection requests go unanswered. Each printer serves from its own thread, while the test
 * sets its behaviour and reads its records under a shared mutex, with changed_ signalling
 * progress. Incoming bytes pass through received, which records them and works out status answers,
 * and allowance tells the serving loop when to break the connection. The thread uses the
 * descriptors of the derived class, so a derived destructor stops it before closing them.
 */
#include "support/fake_printer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace quenmar::test {
namespace {

constexpr char kDle = 0x10, kEot = 0x04;

// The answer to DLE EOT n in `state`; nothing when silent or n is unknown.
std::string answer_to(FakeState state, char n) {
  struct Row {
    FakeState state;
    unsigned char printer, offline_cause, errors, paper;
  };
  // The columns answer n = 1 to 4 in order: cover_open asked with n = 2 gives 0x16.
  static constexpr Row rows[] = {
      {FakeState::ready, 0x12, 0x12, 0x12, 0x12},
      {FakeState::paper_near_end, 0x12, 0x12, 0x12, 0x1E},
      {FakeState::paper_end, 0x1A, 0x32, 0x12, 0x7E},
      {FakeState::cover_open, 0x1A, 0x16, 0x12, 0x12},
      {FakeState::offline, 0x1A, 0x12, 0x12, 0x12},
      {FakeState::error, 0x1A, 0x52, 0x32, 0x12},
  };
  for (const Row& r : rows) {
    if (r.state != state) continue;
    switch (n) {
      case 1:
        return std::string(1, static_cast<char>(r.printer));
      case 2:
        return std::string(1, static_cast<char>(r.offline_cause));
      case 3:
        return std::string(1, static_cast<char>(r.errors));
      case 4:
        return std::string(1, static_cast<char>(r.paper));
      default:
        return {};
    }
  }
  return {};
}

sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

void reset_and_close(int fd) {
  // Lingering for zero seconds makes close send a reset instead of an orderly end, so the peer
  // sees a broken connection.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

}  // namespace

std::string status_answer(FakeState state) {
  // The answers to n = 1, 2 and 4 in that order, without n = 3: paper_end gives 0x1A 0x32 0x7E.
  return answer_to(state, 1) + answer_to(state, 2) + answer_to(state, 4);
}

FakePrinter::~FakePrinter() = default;

// The serving loops look at the flag between polls of at most 10 ms, so the join is short. A
// second call finds nothing to join.
void FakePrinter::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void FakePrinter::set_state(FakeState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

void FakePrinter::stall(bool on) {
  std::lock_guard lock(mutex_);
  stalled_ = on;
}

void FakeNetworkPrinter::chatter(bool on) {
  std::lock_guard lock(mutex_);
  chatter_ = on;
}

void FakeNetworkPrinter::hold_accepts(bool on) {
  std::unique_lock lock(mutex_);
  want_hold_ = on;
  // In force once the serving thread has seen it: no accept follows.
  changed_.wait(lock, [&] { return holding_ == on; });
}

std::size_t FakeNetworkPrinter::waiting() {
  std::lock_guard lock(mutex_);
  // While the printer refuses connections there is no listener, and so no queue.
  if (listener_ < 0) return 0;
  // For a listening socket the system tells the length of its accept queue here.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_unacked;
}

void FakePrinter::break_after(std::size_t n) {
  std::lock_guard lock(mutex_);
  break_after_ = static_cast<long long>(n);
  // Forgets the connection chosen before; the next one to ask for its allowance takes the new
  // limit.
  broken_id_ = -1;
}

void FakePrinter::keep_record(bool on) {
  std::lock_guard lock(mutex_);
  // With recording off, status requests are still answered, but data_ stops growing and waits for
  // more bytes run into their timeout.
  recording_ = on;
}

std::string FakePrinter::data() {
  std::lock_guard lock(mutex_);
  return data_;
}

std::string FakePrinter::wait_for_bytes(std::size_t n, int timeout_ms) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return data_.size() >= n; });
  // Also returned when the time runs out, so the caller must check the length.
  return data_;
}

bool FakePrinter::wait_for_end(const std::string& tail, int timeout_ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return data_.ends_with(tail); });
}

std::string FakePrinter::received(int id, const char* bytes, std::size_t n) {
  std::lock_guard lock(mutex_);
  if (recording_) data_.append(bytes, n);
  // Each connection keeps its own parser, so a request split over two reads is still recognised
  // and connections do not disturb one another.
  if (parsers_.size() <= static_cast<std::size_t>(id)) parsers_.resize(id + 1);
  Parser& p = parsers_[id];
  std::string answers;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = bytes[i];
    // The bytes 10 04 01 move the stage from 0 to 1 to 2, and the third is answered. Whatever
    // follows DLE EOT is taken as n, even another DLE.
    if (p.stage == 2) {
      answers += answer_to(state_, c);
      p.stage = 0;
    } else if (p.stage == 1 && c == kEot) {
      p.stage = 2;
    } else {
      // A repeated DLE stays at stage 1, so 10 10 04 01 still counts as a request.
      p.stage = c == kDle ? 1 : 0;
    }
  }
  if (id == broken_id_) break_after_ -= static_cast<long long>(n);
  changed_.notify_all();
  return answers;
}

// Returns -1 for no limit, 0 for break now, otherwise the most bytes that may still be read. After
// break_after(100) the first connection to ask is chosen; once it has delivered 60 bytes it gets
// 40, then 0. The others stay unlimited.
long long FakePrinter::allowance(int id) {
  std::lock_guard lock(mutex_);
  if (break_after_ >= 0 && broken_id_ < 0) broken_id_ = id;
  return id == broken_id_ ? std::max(break_after_, 0LL) : -1;
}

FakeNetworkPrinter::FakeNetworkPrinter(bool small_buffers, bool ipv6)
    : small_buffers_(small_buffers), ipv6_(ipv6) {
  listener_ = listen_socket();
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
  // The port is kept because bound_socket binds to the same number again when refusing starts or
  // ends.
  port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  // Started last, as serve needs the listener in place.
  thread_ = std::thread([this] { serve(); });
}

FakeNetworkPrinter::~FakeNetworkPrinter() {
  stop();
  if (listener_ >= 0) ::close(listener_);
  if (placeholder_ >= 0) ::close(placeholder_);
}

int FakeNetworkPrinter::bound_socket() {
  const int fd =
      ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Lets the port be bound again while connections accepted earlier still exist on it.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (small_buffers_) {
    // A small receive buffer fills soon, so a writer feels a stalled printer after little data.
    const int size = 4096;  // accepted connections inherit it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  int bound;
  if (ipv6_) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port_);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    const sockaddr_in a = loopback(port_);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (bound != 0) throw std::runtime_error("fake printer: cannot bind");
  return fd;
}

int FakeNetworkPrinter::listen_socket() {
  const int fd = bound_socket();
  // A deep queue: a client faster than the fake must not see its connections dropped.
  if (::listen(fd, 4096) != 0) throw std::runtime_error("fake printer: cannot listen");
  return fd;
}

std::string FakeNetworkPrinter::address() const {
  return (ipv6_ ? "tcp://[::1]:" : "tcp://127.0.0.1:") + std::to_string(port_);
}

void FakeNetworkPrinter::refuse(bool on) {
  std::unique_lock lock(mutex_);
  want_refuse_ = on;
  // Returns once the serving thread has swapped the sockets, so a connection attempted afterwards
  // meets the new behaviour.
  changed_.wait(lock, [&] { return refusing_ == on; });
}

std::vector<std::string> FakeNetworkPrinter::connections() {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool FakeNetworkPrinter::wait_for_closed(std::size_t n, int timeout_ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return closed_ >= n; });
}

// This thread alone opens and closes sockets once it runs. Tests only set the wanted flags; each
// round applies them first, then serves the open connections, then accepts new ones.
void FakeNetworkPrinter::serve() {
  struct Open {
    int fd;
    // Indexes connections_ and the parsers for good, whereas the position in open shifts as ended
    // connections are removed.
    int id;
  };
  std::vector<Open> open;
  char buffer[65536];
  const auto finish = [&](Open& c, bool reset) {
    if (reset)
      reset_and_close(c.fd);
    else
      ::close(c.fd);
    // Only marks the entry, because open must keep its order while the poll results are being
    // walked. The mutex is taken here, so callers must not hold it.
    c.fd = -1;
    std::lock_guard lock(mutex_);
    ++closed_;
    changed_.notify_all();
  };
  const std::string noise(65536, 'x');
  while (!stopping_) {
    bool stalled, chatter, holding;
    {
      std::lock_guard lock(mutex_);
      if (want_refuse_ != refusing_) {
        // Nothing listens on the port, and a bound socket keeps it ours.
        if (want_refuse_) {
          ::close(listener_);
          listener_ = -1;
          placeholder_ = bound_socket();
        } else {
          ::close(placeholder_);
          placeholder_ = -1;
          listener_ = listen_socket();
        }
        // Set after the swap, since refuse waits for this value.
        refusing_ = want_refuse_;
        changed_.notify_all();
      }
      // Copied under the lock, so one round works with the same settings throughout and the socket
      // calls run without the mutex.
      stalled = stalled_;
      chatter = chatter_;
      if (holding_ != want_hold_) {
        holding_ = want_hold_;
        changed_.notify_all();
      }
      holding = holding_;
    }
    std::vector<pollfd> fds;
    // While accepts are held the listener stays open but unpolled, so clients still connect and
    // wait in its queue.
    const bool accepting = listener_ >= 0 && !holding;
    if (accepting) fds.push_back({listener_, POLLIN, 0});
    for (const Open& c : open)
      fds.push_back({c.fd, static_cast<short>((stalled ? 0 : POLLIN) | (chatter ? POLLOUT : 0)), 0});
    ::poll(fds.data(), fds.size(), 10);
    // Connections first, each read to its end where it ended, then new ones.
    const std::size_t at = accepting ? 1 : 0;
    // With the listener at fds[0], open[0] belongs to fds[1]; without it the two indexes agree.
    for (std::size_t k = 0; k + at < fds.size(); ++k) {
      Open& c = open[k];
      // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE; the failure itself is left for
      // the read below to find.
      if (chatter && (fds[at + k].revents & POLLOUT) &&
          ::send(c.fd, noise.data(), noise.size(), MSG_NOSIGNAL) < 0) {
      }
      if (!(fds[at + k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      while (c.fd >= 0) {
        const long long allowed = allowance(c.id);
        // Reached before any read when the limit is 0, as after break_after(0).
        if (allowed == 0) {
          finish(c, true);
          break;
        }
        // Capped at the allowance, so the break falls exactly after the requested number of bytes.
        const std::size_t want =
            allowed < 0 ? sizeof buffer : std::min<std::size_t>(sizeof buffer, allowed);
        const ssize_t n = ::read(c.fd, buffer, want);
        if (n > 0) {
          const std::string answers = received(c.id, buffer, static_cast<std::size_t>(n));
          {
            std::lock_guard lock(mutex_);
            if (recording_) connections_[c.id].append(buffer, static_cast<std::size_t>(n));
          }
          // A peer may be gone by now (it read what it wanted and closed).
          if (!answers.empty() &&
              ::send(c.fd, answers.data(), answers.size(), MSG_NOSIGNAL) < 0) {
          }
          // Breaks as soon as the limit is used up, without waiting for the peer to send more.
          if (allowance(c.id) == 0) finish(c, true);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          finish(c, false);
        } else {
          break;
        }
      }
    }
    if (at && (fds[0].revents & POLLIN)) {
      for (int fd;
           (fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lock(mutex_);
        // The id is the size before the new record is added, so it is that record's index.
        open.push_back({fd, static_cast<int>(connections_.size())});
        connections_.emplace_back();
      }
    }
    // The poll results are no longer needed, so the marked entries can go.
    std::erase_if(open, [](const Open& c) { return c.fd < 0; });
  }
  for (Open& c : open) ::close(c.fd);
}

FakeDevicePrinter::FakeDevicePrinter() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
    throw std::runtime_error("fake printer: no pseudo-terminal");
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0)
    throw std::runtime_error("fake printer: no terminal name");
  path_ = name;
  // The fake holds the terminal's other side open as well, so the master sees no hang-up when a
  // writer closes it between jobs.
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (slave_ < 0 || ::tcgetattr(slave_, &raw) != 0)
    throw std::runtime_error("fake printer: cannot open " + path_);
  // Bytes pass unchanged both ways, as on a printer's port.
  ::cfmakeraw(&raw);
  ::tcsetattr(slave_, TCSANOW, &raw);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { serve(); });
}

FakeDevicePrinter::~FakeDevicePrinter() {
  stop();
  if (master_ >= 0) ::close(master_);
  ::close(slave_);
}

std::size_t FakeDevicePrinter::pending() const {
  // Stays 0 once the terminal has hung up.
  int n = 0;
  if (master_ >= 0) ::ioctl(master_, FIONREAD, &n);
  return static_cast<std::size_t>(n);
}

void FakeDevicePrinter::serve() {
  char buffer[65536];
  while (!stopping_) {
    // After the hang-up there is nothing left to serve, and the loop idles until stop.
    if (master_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    bool stalled;
    {
      std::lock_guard lock(mutex_);
      stalled = stalled_;
    }
    pollfd p{master_, static_cast<short>(stalled ? 0 : POLLIN), 0};
    if (::poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) continue;
    // A terminal has no separate connections, so everything runs under id 0.
    const long long allowed = allowance(0);
    const std::size_t want =
        allowed < 0 ? sizeof buffer : std::min<std::size_t>(sizeof buffer, allowed);
    // With a limit of 0 nothing is read: the first bytes to arrive only trigger the hang-up below.
    const ssize_t n = want ? ::read(master_, buffer, want) : 0;
    if (n > 0) {
      const std::string answers = received(0, buffer, static_cast<std::size_t>(n));
      if (!answers.empty() && ::write(master_, answers.data(), answers.size()) < 0) {
      }
    }
    // The terminal hangs up: the writer's next write fails.
    if (allowance(0) == 0) {
      ::close(master_);
      master_ = -1;
    }
  }
}

UnansweredPort::UnansweredPort() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose a free one, which getsockname then reports.
  const sockaddr_in any = loopback(0);
  ::bind(listener_, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  // A queue of one, taken by the filler: later requests are dropped.
  ::listen(listener_, 0);
  sockaddr_in a{};
  socklen_t size = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
  port_ = ntohs(a.sin_port);
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Succeeds although nothing calls accept, because the system completes the handshake and leaves
  // the connection in the queue.
  if (::connect(filler_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("unanswered port: the filler could not connect");
}

UnansweredPort::~UnansweredPort() {
  ::close(filler_);
  ::close(listener_);
}

}  // namespace quenmar::test
