// The Win32 half of platform/errors: GetLastError and Winsock numbers are
// the system's own; their texts come from FormatMessageW.
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/wide_win32.hpp"

namespace quenmar {
namespace {

// The text FormatMessageW has for `code` in `language`; empty when none.
std::wstring format_message(DWORD code, DWORD language) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address here.
  // That is why the call takes the pointer's own address through a cast, and why the size is 0.
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // `n` does not count the terminating null. The text is copied before LocalFree releases the
  // buffer, and a failed call gives an empty string, which native_message takes as a sign to use
  // its own table.
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  return text;
}

// A row fills either errno_value or text. native_message looks at text first and goes to the errno
// table only when it is null, so a row with neither would ask for the message of errno 0.
struct Win32Text {
  DWORD code;
  int errno_value;   // a row of the errno table, or 0
  const char* text;  // when no errno value says it
};

// The system's errors for which Windows may have no Portuguese text: ours,
// as on Linux.
constexpr Win32Text kWin32Texts[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT, nullptr},
    {ERROR_PATH_NOT_FOUND, ENOENT, nullptr},
    {ERROR_ACCESS_DENIED, EACCES, nullptr},
    {ERROR_INVALID_HANDLE, EBADF, nullptr},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM, nullptr},
    {ERROR_OUTOFMEMORY, ENOMEM, nullptr},
    {ERROR_WRITE_PROTECT, EROFS, nullptr},
    {ERROR_NOT_READY, ENXIO, nullptr},
    {ERROR_SHARING_VIOLATION, EBUSY, nullptr},
    {ERROR_LOCK_VIOLATION, EBUSY, nullptr},
    {ERROR_HANDLE_DISK_FULL, ENOSPC, nullptr},
    {ERROR_DISK_FULL, ENOSPC, nullptr},
    {ERROR_BAD_NETPATH, ENOENT, nullptr},
    {ERROR_FILE_EXISTS, EEXIST, nullptr},
    {ERROR_ALREADY_EXISTS, EEXIST, nullptr},
    {ERROR_INVALID_PARAMETER, EINVAL, nullptr},
    {ERROR_BROKEN_PIPE, EPIPE, nullptr},
    {ERROR_NO_DATA, EPIPE, nullptr},
    {ERROR_SEM_TIMEOUT, ETIMEDOUT, nullptr},
    {WAIT_TIMEOUT, ETIMEDOUT, nullptr},
    {ERROR_DIRECTORY, ENOTDIR, nullptr},
    {ERROR_OPERATION_ABORTED, ECANCELED, nullptr},
    {ERROR_NETNAME_DELETED, ECONNRESET, nullptr},
    {ERROR_CONNECTION_REFUSED, ECONNREFUSED, nullptr},
    {ERROR_CONNECTION_ABORTED, ECONNABORTED, nullptr},
    {ERROR_INVALID_NAME, 0, "Nome de arquivo, pasta ou volume inválido"},
    {ERROR_CANT_ACCESS_FILE, EACCES, nullptr},
    {WSAEINTR, EINTR, nullptr},
    {WSAEBADF, EBADF, nullptr},
    {WSAEACCES, EACCES, nullptr},
    {WSAEFAULT, EFAULT, nullptr},
    {WSAEINVAL, EINVAL, nullptr},
    {WSAEMFILE, EMFILE, nullptr},
    {WSAEWOULDBLOCK, EAGAIN, nullptr},
    {WSAEINPROGRESS, EINPROGRESS, nullptr},
    {WSAEALREADY, EALREADY, nullptr},
    {WSAENOTSOCK, ENOTSOCK, nullptr},
    {WSAEMSGSIZE, EMSGSIZE, nullptr},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT, nullptr},
    {WSAEADDRINUSE, EADDRINUSE, nullptr},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL, nullptr},
    {WSAENETDOWN, ENETDOWN, nullptr},
    {WSAENETUNREACH, ENETUNREACH, nullptr},
    {WSAENETRESET, ENETRESET, nullptr},
    {WSAECONNABORTED, ECONNABORTED, nullptr},
    {WSAECONNRESET, ECONNRESET, nullptr},
    {WSAENOBUFS, ENOBUFS, nullptr},
    {WSAEISCONN, EISCONN, nullptr},
    {WSAENOTCONN, ENOTCONN, nullptr},
    {WSAESHUTDOWN, 0, "A conexão já foi encerrada para envio"},
    {WSAETIMEDOUT, ETIMEDOUT, nullptr},
    {WSAECONNREFUSED, ECONNREFUSED, nullptr},
    {WSAELOOP, ELOOP, nullptr},
    {WSAENAMETOOLONG, ENAMETOOLONG, nullptr},
    {WSAEHOSTDOWN, EHOSTUNREACH, nullptr},
    {WSAEHOSTUNREACH, EHOSTUNREACH, nullptr},
    {WSAHOST_NOT_FOUND, 0, "Nome não encontrado"},
    {WSATRY_AGAIN, 0, "Falha temporária ao procurar o nome"},
    {WSANO_RECOVERY, 0, "Falha irrecuperável ao procurar o nome"},
    {WSANO_DATA, 0, "O nome não tem endereço"},
    {WSATYPE_NOT_FOUND, 0, "Serviço não encontrado"},
    {WSAESOCKTNOSUPPORT, 0, "Tipo de conexão não suportado"},
};

}  // namespace

std::string native_message(int native_code) {
  // The number goes back to the unsigned form Windows uses, undoing the cast in win32_failure.
  // Below, the blanks are trimmed before the full stop is looked for, since the system's texts end
  // in a line break that would hide it.
  const auto code = static_cast<DWORD>(native_code);
  // The system's own Portuguese (Brazil) text where it has one; ours for
  // the common errors otherwise; never the text of another language.
  std::string out = trim_blanks(
      narrow(format_message(code, MAKELANGID(LANG_PORTUGUESE, SUBLANG_PORTUGUESE_BRAZILIAN))));
  if (out.empty()) {
    // A system without the Portuguese text gets here: ERROR_SHARING_VIOLATION leads to EBUSY and
    // so to "Dispositivo ocupado". These texts have no full stop to remove, so they return at
    // once.
    for (const Win32Text& row : kWin32Texts)
      if (row.code == code) return row.text ? row.text : system_message(row.errno_value);
    return "Falha do sistema número " + std::to_string(code);
  }
  // The texts end with a full stop; ours are followed by the subject.
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// errno values and Windows' own numbers are two numberings here. The generic category keeps the
// first apart, so that system_message looks them up in the errno table.
const std::error_category& errno_category() {
  return std::generic_category();
}

// A code may come from a Windows call or from our own errno values, and each numbering has its own
// test. Codes of other categories are not busy, whatever their value.
bool busy_error(const std::error_code& ec) {
  if (ec.category() == std::system_category())
    return ec.value() == ERROR_SHARING_VIOLATION || ec.value() == ERROR_LOCK_VIOLATION;
  return ec.category() == std::generic_category() && ec.value() == EBUSY;
}

// The first call only measures and the second converts. "não" is 4 bytes and becomes 3 units; the
// length is given, so no terminating null is counted. Empty input returns early because the
// system's function treats a length of 0 as an error.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The way back, measured and converted in the same two steps: the 3 units of "não" give 4 bytes.
// For CP_UTF8 the last two arguments have to be null, or the call fails.
std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// std::error_code holds an int, hence the cast. The system category sends the message through
// native_message.
SystemFailure win32_failure(unsigned long code, const std::string& subject) {
  return system_failure(std::error_code(static_cast<int>(code), std::system_category()), subject);
}

// The number belongs to the calling thread and a later Win32 call may replace it, so this has to
// come right after the call that failed.
SystemFailure last_error_failure(const std::string& subject) {
  return win32_failure(::GetLastError(), subject);
}

}  // namespace quenmar
