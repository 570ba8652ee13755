// The Win32 half of platform/errors: GetLastError and Winsock numbers are
// the system's own; their texts come from FormatMessageW.
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.hpp"
#include "platform/errors_half.hpp"
#include "platform/text.hpp"
#include "platform/wide_win32.hpp"

namespace quenmar {
namespace {

// The text FormatMessageW has for `code` in `language`; empty when none.
std::wstring format_message(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  return text;
}

// The errno value of a Winsock error that our table has a text for; 0 for
// any other code.
int socket_errno(DWORD code) {
  switch (code) {
    case WSAEACCES:
      return EACCES;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEINVAL:
      return EINVAL;
    default:
      return 0;
  }
}

}  // namespace

std::string errno_text(int e) {
  return std::generic_category().message(e);
}

std::string native_message(int native_code) {
  const auto code = static_cast<DWORD>(native_code);
  // Portuguese (Brazil) where the system has that language's texts, the
  // system's own language otherwise.
  std::wstring text =
      format_message(code, MAKELANGID(LANG_PORTUGUESE, SUBLANG_PORTUGUESE_BRAZILIAN));
  if (text.empty()) text = format_message(code, 0);
  if (text.empty()) {
    // A system without texts for the socket errors: our own, as on Linux.
    if (const int e = socket_errno(code)) return system_message(e);
    return "Erro do sistema " + std::to_string(code);
  }
  std::string out = trim_blanks(narrow(text));
  // The texts end with a full stop; ours are followed by the subject.
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

const std::error_category& errno_category() {
  return std::generic_category();
}

bool busy_error(const std::error_code& ec) {
  if (ec.category() == std::system_category())
    return ec.value() == ERROR_SHARING_VIOLATION || ec.value() == ERROR_LOCK_VIOLATION;
  return ec.category() == std::generic_category() && ec.value() == EBUSY;
}

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::system_error win32_failure(unsigned long code, const std::string& subject) {
  return system_failure(std::error_code(static_cast<int>(code), std::system_category()), subject);
}

std::system_error last_error_failure(const std::string& subject) {
  return win32_failure(::GetLastError(), subject);
}

}  // namespace quenmar
