#include "server/credentials.hpp"

#include <algorithm>

namespace quenmar {

bool constant_time_equal(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  unsigned diff = static_cast<unsigned>(a.size() ^ b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

bool credentials_match(const Settings& settings, std::string_view user, std::string_view password) {
  const bool user_ok = constant_time_equal(user, settings.Usuario);
  const bool password_ok = constant_time_equal(password, settings.Senha);
  return user_ok & password_ok;
}

bool credentials_match(const SettingsStore& settings, std::string_view user,
                       std::string_view password) {
  return credentials_match(*settings.snapshot(), user, password);
}

}  // namespace quenmar
