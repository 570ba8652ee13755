#pragma once
// Fake ESC/POS receipt printers for tests and benchmarks, on real endpoints:
// a TCP listener on 127.0.0.1 (a network printer's raw socket) and a
// pseudo-terminal (a printer at a device path). Each records every byte it
// receives, answers the real-time status requests DLE EOT 1, 2, 3 and 4 from
// a table of states, and can stall (stop reading), break a connection after
// a number of bytes, refuse connections, or (on the network) keep sending.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenmar::test {

// What the printer answers to status requests.
enum class FakeState {
  ready,           // online, paper, cover closed
  paper_near_end,  // online, the near-end sensor finds little paper
  paper_end,       // stopped: no paper
  cover_open,      // stopped: the cover is open
  offline,         // off line without a listed cause
  error,           // stopped by an error
  silent,          // records the requests and answers nothing
};

// The answer bytes of DLE EOT 1, 2 and 4 in `state` (empty when silent).
std::string status_answer(FakeState state);

// The common part: the byte record, the status parser and the switches. A
// thread of its own serves the endpoint.
class FakePrinter {
 public:
  virtual ~FakePrinter();
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  // What vimpressora names to print here.
  virtual std::string address() const = 0;

  void set_state(FakeState state);
  // While stalled the printer reads nothing, so the sender's buffers fill.
  void stall(bool on);
  // The next connection (or the device) breaks once it has received `n`
  // bytes: a TCP reset, or the terminal hung up.
  void break_after(std::size_t n);

  // Off: bytes are answered but not kept (benchmarks, where the record
  // would grow without bound).
  void keep_record(bool on);

  // Every byte received so far, in order.
  std::string data();
  // Waits until at least `n` bytes arrived or `timeout_ms` passed.
  std::string wait_for_bytes(std::size_t n, int timeout_ms = 30000);
  // Waits until the bytes received end with `tail`; false after `timeout_ms`.
  bool wait_for_end(const std::string& tail, int timeout_ms = 30000);

 protected:
  FakePrinter() = default;
  // Records `bytes` of connection `id` and returns the status answers they ask for.
  std::string received(int id, const char* bytes, std::size_t n);
  // How many bytes connection `id` may still take before it breaks; -1: no
  // limit. An armed break binds to the first connection that asks.
  long long allowance(int id);
  // Ends the serving thread; the derived class calls it first in its destructor.
  void stop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string data_;
  FakeState state_ = FakeState::ready;
  bool stalled_ = false;
  bool recording_ = true;
  long long break_after_ = -1;  // bytes left before the break; -1: none armed
  int broken_id_ = -1;          // the connection it applies to
  struct Parser {
    int stage = 0;  // 0: outside, 1: after DLE, 2: after DLE EOT
  };
  std::vector<Parser> parsers_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A network printer: a TCP listener on 127.0.0.1 (or ::1) at a free port,
// serving any number of connections at once.
class FakeNetworkPrinter final : public FakePrinter {
 public:
  // `small_buffers`: a 4 KiB receive buffer, so a stall or a break leaves
  // most of a large job unacknowledged. `ipv6`: on ::1.
  explicit FakeNetworkPrinter(bool small_buffers = false, bool ipv6 = false);
  ~FakeNetworkPrinter() override;

  std::string address() const override;  // tcp://127.0.0.1:PORT or tcp://[::1]:PORT
  unsigned short port() const { return port_; }

  // While refusing, nothing listens on the port: connections are refused.
  void refuse(bool on);
  // While holding, the printer accepts no connection: new ones wait in the
  // listener's queue, where the printer's system takes (and acknowledges)
  // their first bytes without the printer reading any. Refusing then resets
  // them, as a printer switched off would.
  void hold_accepts(bool on);
  // How many connections wait in the listener's queue, not accepted yet.
  std::size_t waiting();
  // While chattering, the printer sends 'x' on every connection as fast as
  // the connection takes it, and still reads and answers as usual.
  void chatter(bool on);

  // The bytes of each connection accepted so far, in the order accepted.
  std::vector<std::string> connections();
  // Waits until `n` connections have ended (the peer closed or they broke).
  bool wait_for_closed(std::size_t n, int timeout_ms = 30000);

 private:
  void serve();
  int listen_socket();

  int bound_socket();  // on the loopback address and port_, not listening

  bool small_buffers_, ipv6_;
  unsigned short port_ = 0;
  int listener_ = -1;
  bool want_refuse_ = false, refusing_ = false;
  bool chatter_ = false;
  bool want_hold_ = false, holding_ = false;
  int placeholder_ = -1;  // holds the port while refusing
  std::vector<std::string> connections_;
  std::size_t closed_ = 0;
};

// A printer at a device path: the slave side of a pseudo-terminal in raw
// mode; the fake reads and answers on the master side.
class FakeDevicePrinter final : public FakePrinter {
 public:
  FakeDevicePrinter();
  ~FakeDevicePrinter() override;
  std::string address() const override { return path_; }  // /dev/pts/N
  // Bytes written to the terminal and not read by the fake yet.
  std::size_t pending() const;

 private:
  void serve();

  int master_ = -1;
  int slave_ = -1;  // held open so the terminal stays up between jobs
  std::string path_;
};

// A port on 127.0.0.1 whose connections never complete: the listener's queue
// is full and further connection requests are dropped unanswered.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  unsigned short port() const { return port_; }

 private:
  int listener_ = -1, filler_ = -1;
  unsigned short port_ = 0;
};

}  // namespace quenmar::test
