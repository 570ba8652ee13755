/*
 * Turns the Porta setting into the server's port numbers. Both texts are converted before the port
 * target is called, so a bad Porta throws and leaves its ports unchanged.
 */
#include "server/principal.hpp"

#include <stdexcept>

#include "platform/paths.hpp"

namespace quenmar {

Principal::Principal(PortTarget* ports, Reporter* reporter, std::string dir)
    : configured_dir_(std::move(dir)), ports_(ports), reporter_(reporter) {
  Dir = configured_dir_.empty() ? executable_dir() : configured_dir_;
}

int str_to_int(const std::string& text) {
  const std::invalid_argument bad("'" + text + "' is not a valid integer value");
  std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i >= text.size()) throw bad;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') throw bad;
    v = v * 10 + (text[i] - '0');
    // Checked after each digit, so `v` cannot overflow. 2147483648 passes here because
    // "-2147483648" is valid; without the minus sign the last check refuses it.
    if (v > 2147483648LL) throw bad;
  }
  if (text[0] == '-') v = -v;
  if (v > 2147483647LL || v < -2147483648LL) throw bad;
  return static_cast<int>(v);
}

void Principal::arruma_porta() {
  const std::string porta = settings()->Porta;
  // The TCP port is the text "1" followed by Porta ("0211" gives 10211).
  const int tcp = str_to_int("1" + porta);
  const int http = str_to_int(porta);
  if (ports_) ports_->set_ports(tcp, tcp, http);
}

}  // namespace quenmar
