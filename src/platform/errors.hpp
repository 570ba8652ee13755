#pragma once
// Failure messages shown after "Erro: ": Portuguese for the common system
// errors, the system's own text otherwise.
#include <string>
#include <system_error>

namespace quenmar {

// The message for an errno value.
std::string system_message(int errno_value);

// The message for an error code (system category: as above; others: their own).
std::string system_message(const std::error_code& ec);

// A std::system_error carrying errno_value whose what() is
// "<Portuguese message> (<subject>)"; subject is usually a path.
std::system_error system_failure(int errno_value, const std::string& subject);

// The text that follows "Erro: " for any exception caught at a method's
// boundary: its what().
std::string failure_text(const std::exception& e);

}  // namespace quenmar
