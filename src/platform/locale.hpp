#pragma once
// The user's regional settings.
#include <string>

namespace quenmar {

// The decimal separator of the user's locale (LC_NUMERIC of the environment
// on POSIX, the regional settings on Windows), read without changing the
// process-wide locale.
char user_decimal_separator();

}  // namespace quenmar
