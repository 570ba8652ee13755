#pragma once
// The server's own routes beside the framework's paths (/quenmar/status,
// /quenmar/teste, the journal's, the status page /quenmar/): each with its one
// verb and Basic credentials, answered with what the server makes of them
// (PendingStatus). Their POSTs sent by a browser from another site are refused.
#include <optional>

#include "protocol/http/rest.hpp"

namespace quenmar::rest {

// The answer to a request for one of the server's own routes, or nothing
// when its path is none of them.
std::optional<Outcome> own_route_request(const Request& request);

}  // namespace quenmar::rest
