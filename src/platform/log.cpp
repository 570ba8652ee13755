#include "platform/log.hpp"

#include <cstdio>
#include <mutex>

namespace quenmar {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

LogSink& sink() {
  static LogSink s;
  return s;
}

}  // namespace

void set_log_sink(LogSink s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

void log_line(LogLevel level, std::string_view message) noexcept {
  try {
    const std::string line(message);
    std::lock_guard lock(sink_mutex());
    if (sink()) {
      sink()(level, line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    }
  } catch (...) {
    // Logging is the last resort of every failure path: it never fails one.
  }
}

}  // namespace quenmar
