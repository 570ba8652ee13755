#pragma once
// Helpers of the Win32 halves: UTF-8 and UTF-16 texts, and failures from
// GetLastError numbers.
#include <string>
#include <string_view>
#include <system_error>

#include "platform/errors.hpp"

namespace quenmar {

// UTF-8 to UTF-16 for the W functions (invalid sequences become U+FFFD).
std::wstring widen(std::string_view utf8);

// UTF-16 from the W functions to UTF-8 (a lone surrogate becomes U+FFFD).
std::string narrow(std::wstring_view utf16);

// A std::system_error of the system category for a GetLastError number,
// "<system's message> (<subject>)".
SystemFailure win32_failure(unsigned long code, const std::string& subject);

// The same for the calling thread's GetLastError.
SystemFailure last_error_failure(const std::string& subject);

}  // namespace quenmar
