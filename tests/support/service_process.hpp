#pragma once
// The service program run for real: the built QuenmarDatasnapPrinterService
// linked into a temporary folder (it reads servidor.cfg beside itself), its
// error files moved by QUENMAR_ERROR_DIR, its readiness read from a notify
// socket, its limits set before it starts.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace quenmar::test {

// Names added to the child's environment; a value of nullptr removes the name.
using Env = std::vector<std::pair<std::string, const char*>>;
// Resource limits set in the child before it runs: (RLIMIT_..., soft and hard).
using Limits = std::vector<std::pair<int, rlim_t>>;

// Exit code, or 128 + signal.
int exit_code(int status);

// Starts `args` with `env` and `limits`, output to `out_path`, default
// signal handling. -1 when it could not be started.
pid_t spawn(const std::vector<std::string>& args, const Env& env, const std::string& out_path,
            const Limits& limits = {});

// A datagram socket for sd_notify-style messages, in the abstract namespace.
class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  const std::string& name() const { return name_; }
  // The next message, or "" after `timeout_ms`.
  std::string next(int timeout_ms);

 private:
  std::string name_;
  int fd_ = -1;
};

// The TCP ports the process listens on: its socket inodes in /proc/net/tcp*.
std::set<int> listening_ports(pid_t pid);

// Descriptors the process holds open.
std::size_t open_descriptors(pid_t pid);

// A line of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when missing.
long status_kb(pid_t pid, const std::string& field);

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string program() const;
  std::string error_file(int step) const;

  // Writes servidor.cfg with quenmar-config: thermal printing to `printer_`
  // (or `printer`), user CAIXA, password SEGREDO, EPSON, no framing.
  void configure(int porta, const std::string& printer = {});
  // A host-system file naming a database file, so step 3 succeeds.
  void database_location();

  // Starts the service; true once it said READY=1 (the message in `ready_`).
  bool start(const Env& extra = {}, const Limits& limits = {});
  bool running() const;
  // Sends `sig` and returns the exit code (-1 when it did not end in time).
  int stop(int sig = SIGTERM);
  std::string output() const;

  TempDir dir_;
  std::filesystem::path prog_ = dir_.path() / "prog";
  std::filesystem::path errors_ = dir_.path() / "errors";
  std::filesystem::path state_ = dir_.path() / "state";  // $STATE_DIRECTORY: the journal
  std::string printer_ = dir_.file("impressora.txt");
  std::string out_ = dir_.file("output.txt");
  std::unique_ptr<NotifySocket> notify_;
  std::string ready_;
  pid_t pid_ = -1;
  int exited_status_ = -1;
};

}  // namespace quenmar::test
