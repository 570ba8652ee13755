#pragma once
// The process's one log: lines from any layer go to the sink the program
// installs (the service: the system log); without one, to standard error.
#include <functional>
#include <string>
#include <string_view>

namespace quenmar {

enum class LogLevel { error, warning, notice };

using LogSink = std::function<void(LogLevel, const std::string&)>;

// Replaces the sink; an empty one restores standard error. Thread-safe.
void set_log_sink(LogSink sink);

// Writes one line. Thread-safe; never throws.
void log_line(LogLevel level, std::string_view message) noexcept;

}  // namespace quenmar
