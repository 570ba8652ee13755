#pragma once
// The message layer of the TCP transport, without I/O: requests in, replies
// out, and the remote method calls to run in between.
#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/tcp/filters.hpp"
#include "protocol/tcp/row.hpp"
#include "protocol/tcp/wire_json.hpp"

namespace quenmar::tcp {

enum class RemoteMethod : std::uint8_t { print_texto, updateprint_json };

// A call of one of the two remote methods, with its decoded arguments.
struct MethodCall {
  RemoteMethod method = RemoteMethod::print_texto;
  std::string Usuario;
  std::string senha;
  std::string text;         // print_texto's Value
  boost::json::value json;  // updateprint_json's Value
};

// Whether a connect's user name and password are the server's.
using CredentialCheck = std::function<bool(std::string_view user, std::string_view password)>;

struct SessionLimits {
  std::size_t max_message = 16 * 1024 * 1024;  // one request, raw blocks included
  std::size_t max_value = 16 * 1024 * 1024;    // one string value after more_blob
  std::size_t max_queued = 32 * 1024 * 1024;   // input held while a call runs
  std::size_t max_commands = 1024;             // open command handles
};

struct SessionOutput {
  enum class After : std::uint8_t {
    stay,               // keep reading
    close,              // send the replies, then close
    close_after_grace,  // send the replies, let the peer close, close after a grace time
  };
  std::vector<std::string> messages;  // replies, in order, one frame each
  std::optional<MethodCall> call;     // run it, then hand its status text to complete()
  After after = After::stay;
  bool refused_credentials = false;  // a connect with a wrong user name or password
  bool checked_credentials = false;  // a connect's user name and password were checked
};

class Session {
 public:
  explicit Session(CredentialCheck check_credentials, SessionLimits limits = {});

  // Clear bytes of the message stream, in any pieces. Throws ProtocolError.
  SessionOutput receive(std::string_view clear);
  // The status text of the call handed out last; goes on with queued input.
  SessionOutput complete(std::string status);

  // A call is outstanding: input is queued, not read.
  bool busy() const { return state_ == State::calling; }
  // Bytes held for input not yet answered: queued input, a partial message,
  // string values being completed piece by piece.
  std::size_t held_bytes() const;

 private:
  enum class State : std::uint8_t {
    not_connected,
    connected,
    refused,
    awaiting_blob,
    calling,
    disconnected,
  };
  enum class CommandKind : std::uint8_t { metadata, print_texto, updateprint_json };
  struct PendingExecute {
    CommandKind kind = CommandKind::print_texto;
    std::vector<RowField> fields;
    std::size_t field = 0;  // the field being completed by more_blob
    int blob = 0;
  };

  void pump(SessionOutput& out);
  void dispatch(const std::vector<Token>& message, SessionOutput& out);
  void handle_connect(TokenCursor& c, SessionOutput& out);
  void handle_prepare(TokenCursor& c, SessionOutput& out);
  void handle_execute(TokenCursor& c, SessionOutput& out);
  void start_execute(CommandKind kind, std::string_view row, SessionOutput& out);
  void on_blob_chunk(std::int64_t count, std::string_view bytes, SessionOutput& out);
  void continue_execute(SessionOutput& out);
  std::int64_t allocate_command(CommandKind kind);
  bool valid_command(std::int64_t handle) const;

  CredentialCheck check_credentials_;
  SessionLimits limits_;
  State state_ = State::not_connected;
  MessageReader reader_;
  std::vector<std::optional<CommandKind>> commands_;
  PendingExecute pending_;
  int blob_counter_ = 0;
};

struct ConnectionLimits {
  ChannelLimits channel;
  SessionLimits session;
};

// One server connection without I/O: socket bytes in, socket bytes out.
class ServerConnection {
 public:
  struct Step {
    std::string out;  // bytes to send, in order
    std::optional<MethodCall> call;
    SessionOutput::After after = SessionOutput::After::stay;
    bool refused_credentials = false;
    bool checked_credentials = false;
  };

  ServerConnection(CredentialCheck check_credentials, std::string_view key_text,
                   ConnectionLimits limits = {},
                   std::vector<FilterKind> order = {FilterKind::pc1, FilterKind::zlib});

  // Throws ProtocolError: close the connection.
  Step receive(std::string_view raw);
  Step complete(std::string status);

  bool busy() const { return session_.busy(); }
  bool mid_frame() const { return channel_.mid_frame(); }
  // Bytes held for input not yet answered.
  std::size_t held_bytes() const { return channel_.held_bytes() + session_.held_bytes(); }

 private:
  void add(Step& step, SessionOutput&& output) const;

  ServerChannel channel_;
  Session session_;
};

}  // namespace quenmar::tcp
