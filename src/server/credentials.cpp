/*
 * Checks a user name and password against either the service settings or a monitoring login, both
 * through constant_time_equal. The settings hold the password itself, so that check is two
 * comparisons; the monitoring login holds only a hash, so it verifies against that and then keeps
 * a keyed mark of the password that passed. deployment_monitor_login builds the login from the
 * deployment file and turns an exception into a log line and no login.
 */
#include "server/credentials.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/errors.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "settings/deployment.hpp"
#include "settings/password_hash.hpp"

namespace quenmar {

// The lengths seed diff, so a string padded with zero bytes still differs from the shorter one:
// sizes 3 and 4 give 3 ^ 4 = 7 before the loop starts.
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

MonitorLogin::MonitorLogin(std::string user, std::string password_hash)
    : user_(std::move(user)), hash_(std::move(password_hash)) {
  if (user_.empty()) throw std::invalid_argument("Usuário de monitoramento vazio.");
  if (!password_hash_shape(hash_))
    throw std::invalid_argument("Senha de monitoramento guardada em formato desconhecido.");
  unsigned char key[32];
  random_bytes(key, sizeof key);
  key_.assign(reinterpret_cast<const char*>(key), sizeof key);
}

bool MonitorLogin::matches(std::string_view user, std::string_view password) const {
  const bool user_ok = constant_time_equal(user, user_);
  const Sha256Digest mark = hmac_sha256(key_, password);
  const auto view = [](const Sha256Digest& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  };
  {
    // The lock covers only the look at passed_; verify_password runs outside it, so a slow hash
    // does not hold up other threads.
    std::lock_guard lock(mutex_);
    if (passed_ && constant_time_equal(view(*passed_), view(mark))) return user_ok;
  }
  if (!verify_password(password, hash_)) return false;
  std::lock_guard lock(mutex_);
  // Stored even when the user is wrong, since the mark speaks for the password alone; user_ok
  // still decides the result.
  passed_ = mark;
  return user_ok;
}

std::shared_ptr<const MonitorLogin> deployment_monitor_login(const std::string& dir) {
  try {
    const Deployment deployment(dir);
    const std::string user = deployment.monitor_user();
    const std::string hash = deployment.monitor_password_hash();
    // An empty user with a hash goes on to the constructor, which throws, and so is logged.
    if (user.empty() && hash.empty()) return nullptr;
    return std::make_shared<const MonitorLogin>(user, hash);
  } catch (const std::exception& e) {
    log_line(LogLevel::error,
             "Login de monitoramento ([monitor] de implantacao.ini) ignorado: " + failure_text(e));
    return nullptr;
  }
}

}  // namespace quenmar
