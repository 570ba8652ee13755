#include "protocol/call_outcome.hpp"

namespace quenmar {

CallOutcome outcome_of(std::string_view status) {
  if (status == status_text::printed) return CallOutcome::ok;
  if (status == status_text::refused_credentials) return CallOutcome::refused_credentials;
  return CallOutcome::failed;
}

}  // namespace quenmar
