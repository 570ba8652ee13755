// The Win32 half of platform/locale.
#include <windows.h>

#include <time.h>

#include "platform/locale.hpp"

namespace quenmar {

std::tm local_time(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

char user_decimal_separator() {
  wchar_t sep[8] = {};
  // The returned count includes the terminating null, so above 1 means a real character; one
  // beyond ASCII does not fit the single char and gives '.'.
  if (::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, sep, 8) > 1 && sep[0] < 0x80)
    return static_cast<char>(sep[0]);
  return '.';
}

}  // namespace quenmar
