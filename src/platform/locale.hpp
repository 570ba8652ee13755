#pragma once
// The user's regional settings.
#include <ctime>
#include <string>

namespace quenmar {

// The decimal separator of the user's locale (LC_NUMERIC of the environment
// on POSIX, the regional settings on Windows), read without changing the
// process-wide locale.
char user_decimal_separator();

// The calendar time of `t` in the system's time zone.
std::tm local_time(std::time_t t);

}  // namespace quenmar
