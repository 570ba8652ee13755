// The POSIX half of platform/locale.
#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include "platform/locale.hpp"

namespace quenmar {

std::tm local_time(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

char user_decimal_separator() {
  // Stays the answer when newlocale fails, as for an environment naming a locale that is not
  // installed, or when the radix text is empty.
  char sep = '.';
  if (locale_t loc = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0))) {
    if (const char* dp = ::nl_langinfo_l(RADIXCHAR, loc); dp && dp[0]) sep = dp[0];
    ::freelocale(loc);
  }
  return sep;
}

}  // namespace quenmar
