#include "service/system_log.hpp"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/log.hpp"
#include "service/quenmar_service.hpp"

namespace quenmar {
namespace {

// True when standard error is the journal stream the service manager set up
// ($JOURNAL_STREAM names its device and inode), so a copy there would log
// every message twice.
bool stderr_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  if (!stream || std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

void open_system_log() {
  ::openlog(kServiceName, LOG_PID | (stderr_is_journal() ? 0 : LOG_PERROR), LOG_DAEMON);
  // The lines of the lower layers (the listener, the guessing throttle) too.
  set_log_sink([](LogLevel level, const std::string& message) {
    ::syslog(level == LogLevel::error     ? LOG_ERR
             : level == LogLevel::warning ? LOG_WARNING
                                          : LOG_NOTICE,
             "%s", message.c_str());
  });
}

void log_error(const std::string& message) {
  ::syslog(LOG_ERR, "%s", message.c_str());
}
void log_notice(const std::string& message) {
  ::syslog(LOG_NOTICE, "%s", message.c_str());
}

void SyslogReporter::report(const std::string& message) {
  log_notice(message);
}

}  // namespace quenmar
