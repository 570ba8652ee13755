#pragma once
// The REST convention of the HTTP service, as existing clients speak it, in one
// pure handler: a parsed request and the session table in, the response out,
// or the remote method call to make first, whose status text then completes
// the response. The connection only moves bytes.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace quenmar {
class TServerMethods1;
}

namespace quenmar::rest {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A call of a remote method, resolved from the request.
struct Call {
  enum class Method { print_texto, updateprint_json };
  Method method = Method::print_texto;
  std::string user, password, value;  // string parameters
  boost::json::value object;          // updateprint_json's object (null when missing)
};

// A request that calls a remote method: make the call on the session's
// instance, then hand its status text to `respond` for the response.
struct PendingCall {
  Call call;
  std::shared_ptr<TServerMethods1> instance;
  std::function<Response(std::string_view status)> respond;
};

// GET /quenmar/status or POST /quenmar/teste with Basic credentials: check
// them and ask the print queue for the printer's state or the test receipt,
// then hand the answer's JSON (or nothing, for refused credentials) to
// `respond`.
// GET /quenmar/trabalhos[?limite=N] lists the journal, POST
// /quenmar/trabalhos/ID/reimprimir reprints job ID (in `argument`: N or ID,
// digits only, or empty).
struct PendingStatus {
  enum class Route { status, test_receipt, jobs, reprint };
  Route route = Route::status;
  std::string user, password;
  std::string argument;
  std::function<Response(const std::optional<std::string>& json)> respond;
};

// The answer to a request: a response now, or a call to make first.
using Outcome = std::variant<Response, PendingCall, PendingStatus>;

class Sessions;

// Answers one request as the framework's REST layer does: the CORS preflight,
// paths under /datasnap/rest, the verbs' method prefixes, parameters from the
// path and the body, sessions (Pragma or sid/SESSIONID, expiry, CloseSession),
// the platform name, the error statuses and texts, and the reply headers.
// Beside it, outside the framework's paths and sessions: /quenmar/status,
// /quenmar/teste and the journal's /quenmar/trabalhos.
Outcome handle_request(Request&& request, Sessions& sessions);

// The answer to a request that could not be read, or none when the
// connection is simply to be closed (the peer went, or took too long).
std::optional<Response> unreadable_request(const boost::system::error_code& ec);

// Appends `res` to `out` as it goes on the wire: the bytes Beast's serializer
// writes (status line, fields in their order, blank line, body), in one piece
// that one send can take.
void serialize_response(const Response& res, std::string& out);

// The answer to a connection beyond the service's cap.
Response busy_response();

// The answer to a request whose password check would wait too long for its
// turn (GuessThrottle): nothing was checked.
Response guessing_busy_response();

// The answer to a request refused because the requests of every connection
// together hold as many bytes as the server allows.
Response memory_busy_response();

// A JSON string literal in pure ASCII: '"' '\' '/' escaped, BS FF LF CR TAB
// as \b \f \n \r \t, anything else outside 0x20..0x7E as upper-case \uXXXX
// (UTF-16 units). The input is UTF-8.
std::string json_ascii_string(std::string_view utf8);

// One path segment decoded: %XX bytes, %uXXXX UTF-16 units, bad escapes
// skipped, '+' kept; the bytes read as UTF-8.
std::string decode_segment(std::string_view raw);

// The session id a request names: the `dssession` entry of its Pragma
// header(s), else the query parameter sid or SESSIONID. Empty: none.
// `pragma` is the comma list of every Pragma line's value.
std::string requested_session(std::string_view pragma, std::string_view target);

// True for an id shaped like the ones Sessions hands out: "962936.585703.822312".
bool session_id_shape(std::string_view id);

// Client sessions with an idle time-out, each with its own instance of the
// published class.
class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  using Instance = std::shared_ptr<TServerMethods1>;
  explicit Sessions(std::function<Instance()> make_instance,
                    std::chrono::milliseconds idle = std::chrono::minutes(20),
                    std::size_t max_sessions = 10000);

  // Starts a session (id empty), or refreshes a known one. An unknown or
  // expired id shaped like the ones this table hands out (three numbers of
  // up to six digits joined by dots) starts a fresh session under that same
  // id: a session holds nothing the client could miss, and clients that get
  // no session back after a restart fail their print. Returns the id and the
  // session's instance, or nothing for an unknown id of another shape.
  std::optional<std::pair<std::string, Instance>> touch(const std::string& id);
  void close(const std::string& id);
  void clear();
  std::size_t size();
  // The Pragma value for a reply: dssession=<id>,dssessionexpires=<ms>.
  std::string pragma(const std::string& id) const;
  // For tests: pretend `by` has passed.
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    skew_ += by;
  }

 private:
  Clock::time_point now() const { return Clock::now() + skew_; }
  // Drops the sessions idle for too long (they sit at the end of lru_).
  void sweep(Clock::time_point now);

  std::chrono::milliseconds idle_;
  std::size_t max_;
  std::chrono::milliseconds skew_{0};
  std::mutex mutex_;
  struct Session {
    std::string id;
    Clock::time_point last_used;
    Instance instance;
  };
  using Lru = std::list<Session>;
  // Ends the least recently used session; its instance goes to the caller,
  // to be released out of the lock.
  Instance drop_oldest();

  std::function<Instance()> make_instance_;
  Lru lru_;  // most recently used first
  std::unordered_map<std::uint64_t, Lru::iterator> index_;  // by session_key() of the id
  std::mt19937_64 random_;
};

}  // namespace quenmar::rest
