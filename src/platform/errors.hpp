#pragma once
// Failure messages shown after "Erro: ": Portuguese for the common system
// errors, the system's own text otherwise.
#include <string>
#include <system_error>

namespace quenmar {

// The message for an errno value.
std::string system_message(int errno_value);

// The message for an error number of the system's own interface: errno on
// POSIX (as above); GetLastError and Winsock numbers on Windows, where the
// system's text comes from FormatMessageW in Portuguese when it has it.
std::string native_message(int native_code);

// The message for an error code: the errno table for the generic category,
// native_message for the system category, the category's own text otherwise.
std::string system_message(const std::error_code& ec);

// The category of the errno values that the portable code raises (ETIMEDOUT,
// EBUSY...): the system category on POSIX, the generic one on Windows.
const std::error_category& errno_category();

// A std::system_error carrying errno_value whose what() is
// "<Portuguese message> (<subject>)"; subject is usually a path.
std::system_error system_failure(int errno_value, const std::string& subject);

// The same for any error code (a socket's, a system call's).
std::system_error system_failure(const std::error_code& ec, const std::string& subject);

// True when the error says the path is held by another writer (a sharing
// violation on Windows, a lock held elsewhere on POSIX).
bool busy_error(const std::error_code& ec);

// The text that follows "Erro: " for any exception caught at a method's
// boundary: its what().
std::string failure_text(const std::exception& e);

}  // namespace quenmar
