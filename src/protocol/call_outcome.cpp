/*
 * Maps a status text to its outcome by exact comparison; any unrecognised text counts as failed.
 */
#include "protocol/call_outcome.hpp"

namespace quenmar {

CallOutcome outcome_of(std::string_view status) {
  if (status == call_status::printed) return CallOutcome::ok;
  if (status == call_status::refused_credentials) return CallOutcome::refused_credentials;
  return CallOutcome::failed;
}

}  // namespace quenmar
