#pragma once
// Failure messages shown after "Erro: ", in message boxes, logs and the
// tools: one table of Portuguese texts for the system's errors and for the
// network libraries' own error categories.
#include <stdexcept>
#include <string>
#include <system_error>

namespace quenmar {

// The message for an errno value.
std::string system_message(int errno_value);

// The message for an error number of the system's own interface: errno on
// POSIX (as above); GetLastError and Winsock numbers on Windows, where our
// table comes first and the system's text (from FormatMessageW) after it.
std::string native_message(int native_code);

// The message for an error code: the errno table for the generic category,
// native_message for the system category, the table of the libraries'
// categories (Asio, Beast) by the category's name otherwise. Never the
// English text of a library.
std::string system_message(const std::error_code& ec);

// The category of the errno values that the portable code raises (ETIMEDOUT,
// EBUSY...): the system category on POSIX, the generic one on Windows.
const std::error_category& errno_category();

// A std::system_error carrying `ec` whose what() is exactly `text` (the
// standard one appends the category's English message).
class SystemFailure : public std::system_error {
 public:
  SystemFailure(const std::error_code& ec, const std::string& text)
      : std::system_error(ec, text), text_(text) {}
  const char* what() const noexcept override { return text_.what(); }

 private:
  std::runtime_error text_;  // copies share the text without throwing
};

// A failure carrying errno_value whose what() is
// "<Portuguese message> (<subject>)"; subject is usually a path.
SystemFailure system_failure(int errno_value, const std::string& subject);

// The same for any error code (a socket's, a system call's).
SystemFailure system_failure(const std::error_code& ec, const std::string& subject);

// A failure carrying `ec` with a text of the caller's.
SystemFailure failure_with_text(const std::error_code& ec, const std::string& text);
SystemFailure failure_with_text(int errno_value, const std::string& text);

// True when the error says the path is held by another writer (a sharing
// violation on Windows, a lock held elsewhere on POSIX).
bool busy_error(const std::error_code& ec);

// The text that follows "Erro: " (or fills a message box, a log line) for
// any exception caught at a boundary: our failures' what(); for a
// std::system_error of a library, its text with the English message of its
// code put in Portuguese.
std::string failure_text(const std::exception& e);

}  // namespace quenmar
