#pragma once
// The longest waits of this project's clients, and the failure each gives.
#include <cerrno>
#include <chrono>
#include <string>

#include "platform/errors.hpp"

namespace quenmar {

struct ClientTimeouts {
  // Resolving the name and connecting.
  std::chrono::milliseconds connect{std::chrono::minutes(2)};
  // Each answer after the request was sent (a print waits in the queue).
  std::chrono::milliseconds answer{std::chrono::minutes(2)};
};

// "10 s", "2,5 s".
inline std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000) {
    std::string tenths = std::to_string(1000 + ms % 1000).substr(1);
    while (tenths.back() == '0') tenths.pop_back();
    text += "," + tenths;
  }
  return text + " s";
}

// The failure of a wait that ran out (ETIMEDOUT): `connecting` tells which.
inline SystemFailure client_timeout(bool connecting, std::chrono::milliseconds waited,
                                    const std::string& where) {
  return failure_with_text(
      ETIMEDOUT, std::string(connecting ? "Tempo esgotado: o servidor não aceitou a "
                                          "conexão em "
                                        : "Tempo esgotado: o servidor não respondeu em ") +
                     seconds_text(waited) + " (" + where + ")");
}

}  // namespace quenmar
