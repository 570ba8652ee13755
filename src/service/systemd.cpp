/*
 * Connects the service to systemd in both directions. While it runs, a notifier thread polls two
 * callbacks and passes heartbeats and status texts to the manager's datagram socket, which is
 * found through the environment. For setup, the unit text is built around the escaped program
 * path, written as a file and then activated by running systemd's own tools as child processes.
 * Setup failures are thrown, while notification failures are only returned as false, so a run
 * without systemd carries on.
 */
#include "service/systemd.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "service/quenmar_service.hpp"

extern char** environ;

namespace quenmar {
namespace {

// An empty folder gives "/", the root, not the current folder.
std::string with_slash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// Runs "<program> <args>" and throws with its own words when it fails.
void run_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers go into the strings of `all`, which must not change until the spawn is done. No
  // shell is involved, so arguments need no quoting; `command` serves only the error messages.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string command;
  for (const auto& a : all) command += (command.empty() ? "" : " ") + a;

  int out[2];
  // Close-on-exec keeps both pipe ends out of the new program; only the copies made by adddup2
  // stay open there, as its standard output and error.
  if (::pipe2(out, O_CLOEXEC) != 0) throw system_failure(errno, command);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  if (spawned == 0) {
    char buf[1024];
    // The output is read to its end before waiting, as a child that fills the pipe would block and
    // never exit. The end is seen only because the parent has closed its own write end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
      if (n > 0)
        output.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR)
        break;
    }
  }
  ::close(out[0]);
  // posix_spawnp returns its error code instead of setting errno. It is thrown only here, after
  // the pipe is closed.
  if (spawned != 0) throw system_failure(spawned, command);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  const std::string how = WIFEXITED(status)
                              ? "terminou com o código " + std::to_string(WEXITSTATUS(status))
                              : "foi interrompido";
  throw std::runtime_error(command + " " + how + (output.empty() ? "" : ": " + output));
}

void systemctl(const std::vector<std::string>& args) {
  run_program("systemctl", args);
}

}  // namespace

bool notify_service_manager(const std::string& state) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  // Only a path or an abstract name is handled; other forms of address count as no manager.
  if (!socket_name || (socket_name[0] != '/' && socket_name[0] != '@')) return false;
  const std::size_t length = std::strlen(socket_name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A lone "/" or "@" names nothing, and the name must be shorter than sun_path.
  if (length < 2 || length >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_name, length);
  // '@' stands for the leading NUL of a name in the abstract namespace.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // Counts exactly the bytes of the name, since in an abstract address trailing zeros would belong
  // to the name: "@abc" gives the offset of sun_path plus 4.
  const auto addr_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), addr_length);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

std::optional<std::chrono::microseconds> watchdog_interval() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (!usec || !*usec) return std::nullopt;
  // An unset or empty WATCHDOG_PID lets the interval stand; only a different pid rules it out.
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid && *pid) {
    if (std::strtoll(pid, nullptr, 10) != static_cast<long long>(::getpid())) return std::nullopt;
  }
  char* end = nullptr;
  const long long value = std::strtoll(usec, &end, 10);
  // The whole text must be a positive number: "30000000" gives 30 s, while "30s" and "0" give
  // nothing.
  if (*end != '\0' || value <= 0) return std::nullopt;
  return std::chrono::microseconds(value);
}

ServiceNotifier::ServiceNotifier(std::function<bool()> healthy,
                                 std::function<std::string()> status,
                                 std::optional<std::chrono::microseconds> watchdog,
                                 std::chrono::milliseconds look_every)
    : healthy_(std::move(healthy)),
      status_(std::move(status)),
      watchdog_(watchdog),
      look_every_(look_every) {
  // Started last, when the fields that run() reads are all set. The callbacks are called on this
  // thread, so what they refer to must outlive the notifier.
  thread_ = std::thread([this] { run(); });
}

ServiceNotifier::~ServiceNotifier() {
  {
    // Set under the mutex, so the change cannot fall between the thread's test of the flag and its
    // wait, where the wake-up would be lost. The join then lasts as long as a callback still in
    // progress.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ServiceNotifier::run() {
  using Clock = std::chrono::steady_clock;
  // systemd asks for a heartbeat within the interval; half of it leaves room
  // for a slow turn of this thread.
  const auto beat_every =
      watchdog_ ? std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog_ / 2)
                : std::chrono::milliseconds::max();
  // The shorter of the two periods: a 30 s watchdog beats every 15 s, but with looks every second
  // the step is 1 s. The lower bound of 1 ms prevents a busy loop when half the interval rounds
  // down to 0 ms.
  const auto step = std::max(std::chrono::milliseconds(1), std::min(look_every_, beat_every));
  std::string last_status;
  auto next_beat = Clock::now();
  auto next_look = Clock::now();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The callbacks and sends run without the lock, so the destructor can set the flag even while
    // one of them is slow.
    lock.unlock();
    const auto now = Clock::now();
    if (watchdog_ && now >= next_beat) {
      // No heartbeat while unhealthy: the next look tries again.
      if (healthy_()) {
        notify_service_manager("WATCHDOG=1");
        next_beat = now + beat_every;
      }
    }
    if (now >= next_look) {
      std::string status = status_();
      // Starts out empty, so an empty first status is not sent.
      if (status != last_status) {
        notify_service_manager("STATUS=" + status);
        last_status = std::move(status);
      }
      next_look = now + look_every_;
    }
    lock.lock();
    wake_.wait_for(lock, step, [this] { return stopping_; });
  }
}

std::string unit_file_name() {
  return std::string(kServiceName) + ".service";
}

// For example, /opt/my app/50% becomes "/opt/my app/50%%", quotes included. The outer quotes are
// added after the loop and so are not escaped themselves.
std::string exec_start_command(const std::string& exe) {
  std::string escaped;
  bool blank = false;
  for (const char c : exe) {
    switch (c) {
      case '\n':
      case '\r':
        // A line break would end the ExecStart setting and make the rest of the path a line of its
        // own in the unit.
        throw std::invalid_argument("O caminho do programa tem uma quebra de linha: " + exe);
      case '%':
        escaped += "%%";
        break;  // a specifier
      case '$':
        escaped += "$$";
        break;  // a variable
      case '\\':
        escaped += "\\\\";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case ' ':
      case '\t':
        blank = true;
        [[fallthrough]];
      default:
        escaped += c;
    }
  }
  return blank ? "\"" + escaped + "\"" : escaped;
}

// With Type=notify systemd counts the service as started only after it sends READY=1, so the
// running program must send that through notify_service_manager.
std::string unit_text(const std::string& exe) {
  return "[Unit]\n"
         "Description=" +
         std::string(kServiceName) +
         "\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         exec_start_command(exe) +
         "\n"
         "Restart=on-failure\n"
         // Heartbeats come while the server is healthy (service_host_posix).
         "WatchdogSec=" +
         std::string(kWatchdogSec) +
         "\n"
         // Its own user; lp owns the printer devices.
         "User=" +
         std::string(kServiceUser) +
         "\n"
         "Group=" +
         std::string(kServiceUser) +
         "\n"
         "SupplementaryGroups=lp\n"
         // Only what binding the default port 211 needs.
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
         "NoNewPrivileges=yes\n"
         // full, not strict: a printer path may be a plain file or a mounted
         // share anywhere, named in servidor.cfg at run time; strict would
         // make it read-only. /usr, /boot and /etc stay read-only.
         "ProtectSystem=full\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "PrivateMounts=yes\n"
         "ProtectProc=invisible\n"
         "RemoveIPC=yes\n"
         "SystemCallArchitectures=native\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         // servidor.cfg and implantacao.ini of the package live here.
         "StateDirectory=quenmar-print-server\n"
         // The start steps' error files ($LOGS_DIRECTORY).
         "LogsDirectory=quenmar-print-server\n"
         // Both transports' connection caps and a reserve.
         "LimitNOFILE=8192\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// The "u" line creates the user with an id picked by the system, and the "m" line adds it to the
// group lp.
std::vector<std::string> service_user_lines() {
  return {"u " + std::string(kServiceUser) + " - \"" + kServiceName +
              "\" /var/lib/quenmar-print-server",
          "m " + std::string(kServiceUser) + " lp"};
}

void install_unit(const std::string& exe, const UnitInstallOptions& options) {
  // Replaced whole, so systemd never reads half a unit; units are world-readable.
  replace_file(with_slash(options.unit_dir) + unit_file_name(), unit_text(exe),
               FileAccess::everyone_reads);
  // Without systemctl only the file is written; the user is not created either.
  if (!options.run_systemctl) return;
  // The unit's user, as the package makes it.
  std::vector<std::string> sysusers{"--inline"};
  for (const auto& line : service_user_lines()) sysusers.push_back(line);
  run_program("systemd-sysusers", sysusers);
  // The reload makes the manager take up a replaced unit's new text. Enabling only arranges the
  // start at boot; nothing here starts the service now.
  systemctl({"daemon-reload"});
  systemctl({"enable", unit_file_name()});
}

void uninstall_unit(const UnitInstallOptions& options) {
  const std::string path = with_slash(options.unit_dir) + unit_file_name();
  struct stat st {};
  // Checked first, so that a unit that is not installed is reported as ENOENT before systemctl
  // runs. lstat also finds a link whose target is gone.
  if (::lstat(path.c_str(), &st) != 0) throw system_failure(errno, path);
  // Disabled while the file still exists, because systemctl needs the unit to find its links; the
  // reload after the removal makes the manager forget it.
  if (options.run_systemctl) systemctl({"disable", unit_file_name()});
  if (::unlink(path.c_str()) != 0) throw system_failure(errno, path);
  if (options.run_systemctl) systemctl({"daemon-reload"});
}

bool systemd_running() {
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace quenmar
