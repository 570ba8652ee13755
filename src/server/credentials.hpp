#pragma once
// The one check of a client's user name and password against the server's,
// and against the read-only monitoring login.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/digest.hpp"

#include "settings/settings.hpp"

namespace quenmar {

// True when both match the settings' `Usuario` and `Senha`. Both comparisons
// always run, in time that depends only on the lengths, so the time tells
// neither which one failed nor how much of either matched.
bool credentials_match(const Settings& settings, std::string_view user, std::string_view password);

// The same check against the settings in force at each call.
bool credentials_match(const SettingsStore& settings, std::string_view user,
                       std::string_view password);

// Compares two secrets in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// The read-only monitoring login ([monitor] of implantacao.ini): a user and
// the salted hash of its password. Safe to use from any thread.
class MonitorLogin {
 public:
  // `password_hash` as hash_password gives it; throws std::invalid_argument
  // for another shape.
  MonitorLogin(std::string user, std::string password_hash);

  // True when both match. The user is compared in constant time and the
  // password always hashed, so the time does not tell a known user. The
  // password that last passed is remembered as a keyed digest (under a key
  // made at random here), so the next checks of it, a scraper's every few
  // seconds, cost one HMAC instead of the full iterated hash.
  bool matches(std::string_view user, std::string_view password) const;

 private:
  std::string user_, hash_;
  std::string key_;
  mutable std::mutex mutex_;
  mutable std::optional<Sha256Digest> passed_;
};

// The monitoring login of the implantacao.ini in `dir` (with a trailing
// separator), or none when it sets none; a file that cannot be read or a
// stored hash of another shape is logged, and gives none.
std::shared_ptr<const MonitorLogin> deployment_monitor_login(const std::string& dir);

}  // namespace quenmar
