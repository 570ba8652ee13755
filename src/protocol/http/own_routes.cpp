#include "protocol/http/own_routes.hpp"

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <cctype>
#include <string>

#include "platform/text.hpp"
#include "protocol/print_value.hpp"

namespace quenmar::rest {
namespace {

namespace http = boost::beast::http;

// The server's own routes, one row each (a trailing '/' and a query allowed
// after the path). A route that prints or changes anything takes POST, so
// that no prefetch or crawler sets it off.
struct OwnRoute {
  std::string_view path;
  http::verb verb;
  PendingStatus::Route route;
  PendingStatus::Access access;
};
constexpr OwnRoute kOwnRoutes[] = {
    {"/quenmar/status", http::verb::get, PendingStatus::Route::status,
     PendingStatus::Access::server},
    {"/quenmar/teste", http::verb::post, PendingStatus::Route::test_receipt,
     PendingStatus::Access::server},
    {"/quenmar/trabalhos", http::verb::get, PendingStatus::Route::jobs,
     PendingStatus::Access::monitor},
    {"/quenmar/trabalhos/ID/reimprimir", http::verb::post, PendingStatus::Route::reprint,
     PendingStatus::Access::server},
    // For a load balancer or a monitor that holds no login: it tells only
    // whether the server is healthy, and why not.
    {"/quenmar/saude", http::verb::get, PendingStatus::Route::health,
     PendingStatus::Access::anyone},
    {"/quenmar", http::verb::get, PendingStatus::Route::page, PendingStatus::Access::server},
    {"/quenmar/metricas", http::verb::get, PendingStatus::Route::metrics,
     PendingStatus::Access::monitor},
};

struct FoundRoute {
  const OwnRoute* route;
  std::string argument;  // the journal's "limite=N" or a job's ID, digits or empty
};

bool all_digits(std::string_view t) {
  return !t.empty() && t.size() <= 18 &&
         std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<FoundRoute> find_own_route(std::string_view target) {
  const auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path.ends_with('/')) path.remove_suffix(1);
  for (const auto& r : kOwnRoutes) {
    if (r.route == PendingStatus::Route::reprint || !iequals(path, r.path)) continue;
    FoundRoute found{&r, {}};
    if (r.route == PendingStatus::Route::jobs) {
      for (std::size_t at = 0; at <= query.size();) {
        const auto end = std::min(query.find('&', at), query.size());
        const std::string_view pair = query.substr(at, end - at);
        if (pair.starts_with("limite=")) found.argument = std::string(pair.substr(7));
        at = end + 1;
      }
    }
    return found;
  }
  // /quenmar/trabalhos/ID/reimprimir with ID in digits.
  constexpr std::string_view kJobs = "/quenmar/trabalhos/", kReprint = "/reimprimir";
  if (path.size() > kJobs.size() + kReprint.size() && iequals(path.substr(0, kJobs.size()), kJobs) &&
      iequals(path.substr(path.size() - kReprint.size()), kReprint)) {
    const std::string_view id =
        path.substr(kJobs.size(), path.size() - kJobs.size() - kReprint.size());
    if (all_digits(id)) return FoundRoute{&kOwnRoutes[3], std::string(id)};
  }
  return std::nullopt;
}

// The user and password of an "Authorization: Basic ..." header.
std::optional<std::pair<std::string, std::string>> basic_credentials(std::string_view header) {
  constexpr std::string_view kBasic = "basic ";
  if (header.size() < kBasic.size() || !iequals(header.substr(0, kBasic.size()), kBasic))
    return std::nullopt;
  const std::string pair = base64_decode(header.substr(kBasic.size()));
  const auto colon = pair.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(sanitize_utf8(pair.substr(0, colon)),
                        sanitize_utf8(pair.substr(colon + 1)));
}

// The host and port of an origin ("http://host[:port]") or of a Host field
// ("host[:port]"); a missing port is `default_port`. Nothing for "null" or
// what does not parse.
std::optional<std::pair<std::string, std::string>> host_and_port(std::string_view authority,
                                                                 std::string_view default_port) {
  if (authority.empty() || authority.find_first_of("/@?# ") != std::string_view::npos)
    return std::nullopt;
  std::string_view host = authority, port = default_port;
  if (authority.front() == '[') {  // [IPv6]
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty() ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::make_pair(std::move(lower), std::string(port));
}

// Whether a browser sent the request from a page of another site than this
// server. The browser sends the server's Basic credentials by itself, so a
// foreign page's form could print with them. Origin, when given, must name
// the host and port the request was sent to (Host); "null" (a sandboxed or
// local page) names none. Without Origin, the browser's Sec-Fetch-Site must
// not say another site. Clients that are no browser (quenmar-print, curl)
// send neither and pass.
bool from_another_site(const Request& req) {
  const auto origin_field = req[http::field::origin];
  const std::string_view origin(origin_field.data(), origin_field.size());
  if (!origin.empty()) {
    const auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return true;
    const std::string_view scheme = origin.substr(0, scheme_end);
    const std::string_view default_port = iequals(scheme, "https") ? "443"
                                          : iequals(scheme, "http") ? "80"
                                                                    : "";
    if (default_port.empty()) return true;
    const auto host_field = req[http::field::host];
    const auto from = host_and_port(origin.substr(scheme_end + 3), default_port);
    const auto to = host_and_port(std::string_view(host_field.data(), host_field.size()),
                                  default_port);
    return !from || !to || *from != *to;
  }
  const auto site_field = req["Sec-Fetch-Site"];
  const std::string_view site(site_field.data(), site_field.size());
  return iequals(site, "cross-site") || iequals(site, "same-site");
}

Response status_response(unsigned version, bool keep_alive, RouteReply reply,
                         std::string_view allow = {}) {
  const unsigned status = reply.status;
  Response res;
  res.version(version);
  res.result(status);
  res.set(http::field::content_type, reply.content_type);
  res.set(http::field::cache_control, "no-cache");
  res.set(http::field::access_control_allow_origin, "*");
  if (status == 401)
    res.set(http::field::www_authenticate, "Basic realm=\"quenmar\", charset=\"UTF-8\"");
  if (status == 405) res.set(http::field::allow, allow);
  if (reply.content_type.starts_with("text/html")) {
    // The page runs its own small script and talks to this server only; no
    // other page may frame it (a click on its buttons from a foreign page).
    res.set("Content-Security-Policy",
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
    res.set(http::field::x_frame_options, "DENY");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
  }
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// Its verb, then its credentials: any other verb is told which one to use.
Outcome own_request(const Request& req, const OwnRoute& r, std::string argument) {
  const unsigned version = req.version();
  const bool keep_alive = req.keep_alive();
  if (req.method() != r.verb) {
    const std::string verb(http::to_string(r.verb));
    return status_response(version, keep_alive,
                           RouteReply::text("Use " + verb + " em " + std::string(r.path) + ".",
                                            405),
                           verb + ", OPTIONS");
  }
  if (r.verb == http::verb::post && from_another_site(req))
    return status_response(
        version, keep_alive,
        RouteReply::text("Pedido recusado: veio de uma página de outro site (Origin).", 403));
  PendingStatus pending;
  pending.route = r.route;
  pending.access = r.access;
  pending.argument = std::move(argument);
  const std::string refused =
      r.access == PendingStatus::Access::monitor
          ? "Informe o usuário e a senha do servidor ou os de monitoramento (autenticação HTTP "
            "Basic)."
          : "Informe o usuário e a senha do servidor (autenticação HTTP Basic).";
  if (r.access != PendingStatus::Access::anyone) {
    const auto header = req[http::field::authorization];
    auto credentials = basic_credentials(std::string_view(header.data(), header.size()));
    if (!credentials)
      return status_response(version, keep_alive, RouteReply::text(refused, 401));
    pending.user = std::move(credentials->first);
    pending.password = std::move(credentials->second);
  }
  pending.respond = [version, keep_alive, refused](const std::optional<RouteReply>& reply) {
    return status_response(version, keep_alive, reply ? *reply : RouteReply::text(refused, 401));
  };
  return pending;
}

}  // namespace

std::optional<Outcome> own_route_request(const Request& request) {
  auto found =
      find_own_route(std::string_view(request.target().data(), request.target().size()));
  if (!found) return std::nullopt;
  return own_request(request, *found->route, std::move(found->argument));
}

}  // namespace quenmar::rest
