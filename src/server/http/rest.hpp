#pragma once
// The REST convention of the HTTP service, as existing clients speak it:
// request → either an immediate reply or a method call, and the reply texts.
// Pure functions: the socket side lives in http_service.
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quenmar {
class TServerMethods1;
}

namespace quenmar::rest {

struct Reply {
  unsigned status = 200;
  std::string reason;  // empty: the standard reason phrase
  std::string body;
  bool json = true;
};

// A call of a published method, resolved from the request.
struct Call {
  enum class Method { print_texto, updateprint_json, platform_name };
  Method method;
  std::string user, password, value;  // string parameters
  boost::json::value object;          // updateprint_json's object (null when missing)
  bool put = false;                   // PUT answers 201
};

// The outcome of routing: a reply to send now, or a call to make first.
struct Routed {
  std::optional<Reply> reply;
  std::optional<Call> call;
  bool close_session = false;  // CloseSession: end the request's session
};

// Routes a request. `target` is the raw request target; `body` the raw body.
Routed route(std::string_view verb, std::string_view target, std::string_view body);

// {"result":["<status>"]} with the service's pure-ASCII string escaping.
Reply result_reply(std::string_view status, bool put = false);
Reply error_reply(unsigned status, std::string_view message);

// A JSON string literal in pure ASCII: '"' '\' '/' escaped, BS FF LF CR TAB
// as \b \f \n \r \t, anything else outside 0x20..0x7E as upper-case \uXXXX
// (UTF-16 units). The input is UTF-8.
std::string json_ascii_string(std::string_view utf8);

// One path segment decoded: %XX bytes, %uXXXX UTF-16 units, bad escapes
// skipped, '+' kept; the bytes read as UTF-8.
std::string decode_segment(std::string_view raw);

// The session id a request names: the `dssession` entry of its Pragma
// header(s), else the query parameter sid or SESSIONID. Empty: none.
std::string requested_session(std::string_view pragma, std::string_view target);

// Client sessions with an idle time-out, each with its own instance of the
// published class.
class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  using Instance = std::shared_ptr<TServerMethods1>;
  explicit Sessions(std::function<Instance()> make_instance,
                    std::chrono::milliseconds idle = std::chrono::minutes(20),
                    std::size_t max_sessions = 10000);

  // Starts a session (id empty), or refreshes a known one. Returns the id and
  // the session's instance, or nothing when `id` is unknown or expired.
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
  struct Entry {
    Clock::time_point last_used;
    Instance instance;
    std::list<std::string>::iterator lru;  // position in lru_
  };
  std::function<Instance()> make_instance_;
  std::unordered_map<std::string, Entry> sessions_;
  std::list<std::string> lru_;  // most recently used first
  std::mt19937_64 random_;
};

}  // namespace quenmar::rest
