// The POSIX half of platform/process.
#include <sys/random.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/errors.hpp"
#include "platform/process.hpp"

namespace quenmar {

// Linux keeps a nice value per thread, so the thread id limits the change to the caller. The 5 is
// the new value itself, not a step from the old one.
void lower_thread_priority() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);
}

void binary_standard_streams() {}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string read_secret_line(const char* prompt) {
  termios saved{};
  // Piped input skips the prompt and the terminal settings: only settings that were saved can be
  // put back.
  const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    std::cerr << prompt;
    termios quiet = saved;
    // Only the echo goes; line editing stays as the terminal had it.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The Enter that ended the line was not echoed, so the cursor still stands after the prompt.
    std::cerr << "\n";
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    // May fill less than asked, so the loop moves on by the count it got; a call broken off by a
    // signal is simply repeated.
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_failure(errno, "getrandom");
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace quenmar

namespace quenmar {
namespace {

// The text of a small file of /proc, or "" when it cannot be read.
std::string proc_text(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

ProcessFigures process_figures() {
  ProcessFigures f;
  const long page = ::sysconf(_SC_PAGESIZE);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // statm: size resident shared ... (pages).
  std::istringstream statm(proc_text("/proc/self/statm"));
  long size = 0, resident = 0;
  if (statm >> size >> resident && page > 0) f.resident_bytes = double(resident) * double(page);
  std::error_code ec;
  std::size_t open = 0;
  // A listing that fails part-way sets ec, which leaves the figure at -1 rather than at a short
  // count.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++open;
  // The iterator's own descriptor is listed too.
  if (!ec && open > 0) f.open_descriptors = double(open - 1);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    f.max_descriptors = double(limit.rlim_cur);
  // stat's 22nd field: the start in clock ticks since boot; the fields after
  // the command's closing parenthesis begin with the 3rd.
  const std::string stat = proc_text("/proc/self/stat");
  // The last parenthesis, because the command name may itself hold spaces and parentheses.
  const auto close = stat.rfind(')');
  const std::string boot = proc_text("/proc/stat");
  const auto btime = boot.find("\nbtime ");
  if (close != std::string::npos && btime != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
      if (i == 22) {
        const double since_boot = std::strtod(field.c_str(), nullptr) / double(ticks);
        // btime is the boot time in seconds since 1970, and 7 is the length of "\nbtime ". Boot at
        // 1000 and 250 ticks at 100 a second give 1002.5.
        f.start_time = std::strtod(boot.c_str() + btime + 7, nullptr) + since_boot;
      }
  }
  return f;
}

}  // namespace quenmar
