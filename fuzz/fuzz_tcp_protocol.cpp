// The TCP transport's parsers without sockets. The first byte picks the input:
// even = bytes straight from a socket (filter query, handshake, frames, PC1,
// zlib); odd = clear message-layer bytes after a successful connect and two
// prepares (tokenizer, requests, rows, more_blob). The second byte cuts the
// input into pieces; the replies must not depend on where the cuts fall.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/tcp/session.hpp"

namespace {

using namespace quenmar;
using namespace quenmar::tcp;

// The server's user name and password are USER and PASS.
bool credentials(std::string_view user, std::string_view password) {
  return user == "USER" && password == "PASS";
}

// Replies (and whether the input broke the protocol) for `input` fed in
// pieces of `piece` bytes; calls are answered at once.
template <class Feed, class Complete>
std::pair<std::string, bool> run(std::string_view input, std::size_t piece, Feed feed,
                                 Complete complete) {
  std::string replies;
  try {
    for (std::size_t pos = 0; pos < input.size(); pos += piece) {
      auto out = feed(input.substr(pos, piece), replies);
      while (out) out = complete(replies);
    }
  } catch (const ProtocolError&) {
    return {replies, true};
  }
  return {replies, false};
}

std::pair<std::string, bool> run_raw(std::string_view input, std::size_t piece) {
  ServerConnection connection(credentials, "0123456789abcdef");
  return run(
      input, piece,
      [&](std::string_view bytes, std::string& replies) {
        auto step = connection.receive(bytes);
        replies += step.out;
        return step.call.has_value();
      },
      [&](std::string& replies) {
        auto step = connection.complete("Realizada com sucesso.");
        replies += step.out;
        return step.call.has_value();
      });
}

std::pair<std::string, bool> run_clear(std::string_view input, std::size_t piece) {
  Session session(credentials);
  const auto take = [](SessionOutput out, std::string& replies) {
    for (const auto& m : out.messages) replies += m;
    return out.call.has_value();
  };
  std::string ignored;
  take(
      session.receive(
          R"({"method":"connect","params":[{"DSAuthenticationUser":"USER","DSAuthenticationPassword":"PASS"}]})"
          R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod","TServerMethods1.print_texto"]})"
          R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod","TServerMethods1.updateprint_json"]})"),
      ignored);
  return run(
      input, piece,
      [&](std::string_view bytes, std::string& replies) {
        return take(session.receive(bytes), replies);
      },
      [&](std::string& replies) {
        return take(session.complete("Realizada com sucesso."), replies);
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool clear = data[0] & 1;
  const std::size_t piece = data[1] % 64 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto whole = clear ? run_clear(input, input.size() + 1) : run_raw(input, input.size() + 1);
  const auto pieces = clear ? run_clear(input, piece) : run_raw(input, piece);
  // A byte stream: the same bytes in other pieces give the same replies.
  if (whole.second != pieces.second) __builtin_trap();
  if (!whole.second && whole.first != pieces.first) __builtin_trap();
  return 0;
}
