#pragma once
// What a remote method call ends with: the status texts it answers with and
// the outcome each stands for, so that no caller decides anything by reading
// the text.
#include <cstdint>
#include <string>
#include <string_view>

namespace quenmar {

// The status texts that mean more than "Erro: <why>".
namespace call_status {
inline constexpr std::string_view printed = "Realizada com sucesso.";
inline constexpr std::string_view refused_credentials = "Erro: Usuário ou senha inválidos.";
inline constexpr std::string_view unknown_failure = "Erro: Falha desconhecida ao imprimir.";
}  // namespace call_status

enum class CallOutcome : std::uint8_t { ok, refused_credentials, failed };

// What a call ends with: the text the client reads, and what it means.
struct CallResult {
  CallOutcome outcome = CallOutcome::failed;
  std::string status;
};

// The outcome a status text stands for (a client has only the text).
CallOutcome outcome_of(std::string_view status);
// A result whose outcome is that of its text.
inline CallResult call_result(std::string status) {
  const CallOutcome outcome = outcome_of(status);
  return {outcome, std::move(status)};
}

}  // namespace quenmar
