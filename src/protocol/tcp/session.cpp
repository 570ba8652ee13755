/*
 * Speaks the server's side of the message layer without doing I/O. ServerConnection unwraps raw
 * bytes through its channel, hands the clear stream to Session and frames the replies. Session
 * dispatches messages one at a time, guided by a state: connect opens it, prepare binds a command
 * handle, and execute gathers the parameters, asking for long values piece by piece, then yields a
 * MethodCall. While that call runs nothing more is dispatched; the caller must bring its result to
 * complete(), which replies and resumes with the queued input.
 */
#include "protocol/tcp/session.hpp"

#include <boost/json.hpp>
#include <stdexcept>

#include "platform/text.hpp"

namespace quenmar::tcp {
namespace {

// A failure reported to the client as an error reply; the connection stays.
struct RemoteError {
  // The framework's class name and number of each error a reply reports.
  enum class Code : std::uint8_t {
    authentication_failed,      // TDBXError 0
    failure,                    // Exception 5: a failure's own message
    invalid_command_handle,     // TDBXError 29
    unrecognized_command_type,  // TDBXError 30
    method_not_found,           // TDBXError 105
  };
  Code code;
  std::string text;  // after "Remote error: "
};

struct RemoteErrorWire {
  std::string_view name;
  int number;
};

RemoteErrorWire wire_of(RemoteError::Code code) {
  switch (code) {
    case RemoteError::Code::authentication_failed:
      return {"TDBXError", 0};
    case RemoteError::Code::failure:
      return {"Exception", 5};
    case RemoteError::Code::invalid_command_handle:
      return {"TDBXError", 29};
    case RemoteError::Code::unrecognized_command_type:
      return {"TDBXError", 30};
    case RemoteError::Code::method_not_found:
      return {"TDBXError", 105};
  }
  return {"Exception", 5};
}

constexpr const char* kAuthenticationFailed =
    "Authentication manager rejected user credentials. This may due to invalid combination of "
    "DS user name and password";

enum class Verb : std::uint8_t {
  connect,
  disconnect,
  prepare,
  execute,
  command_close,
  reader_close,
  next,
  next_result,
  more_blob,
  txbegin,
  txend,
  vendor_property,
};

std::optional<Verb> verb_of(std::u16string_view name) {
  static const std::pair<std::u16string_view, Verb> verbs[] = {
      {u"connect", Verb::connect},
      {u"disconnect", Verb::disconnect},
      {u"prepare", Verb::prepare},
      {u"execute", Verb::execute},
      {u"command_close", Verb::command_close},
      {u"reader_close", Verb::reader_close},
      {u"next", Verb::next},
      {u"next_result", Verb::next_result},
      {u"more_blob", Verb::more_blob},
      {u"txbegin", Verb::txbegin},
      {u"txend", Verb::txend},
      {u"vendor_property", Verb::vendor_property},
  };
  for (const auto& [text, verb] : verbs)
    if (name == text) return verb;
  return std::nullopt;
}

// The error reply. It closes the inner object only: the stock client reads up
// to that brace and starts its next read at the next reply's '{'.
std::string error_reply(const RemoteError& e) {
  const RemoteErrorWire wire = wire_of(e.code);
  std::string out = "{\"error\":{\"name\":";
  append_string(out, wire.name);
  out += ",\"code\":" + std::to_string(wire.number) + ",\"message\":";
  append_string(out, "Remote error: " + e.text);
  out += '}';
  return out;
}

// The row goes in raw, unescaped, so the byte count before it is what tells the reader where it
// ends: the bytes ABC give {"data":[3,ABC]}, with -3 instead as a last chunk.
std::string data_object(std::string_view row, bool last_chunk = false) {
  std::string out = "{\"data\":[";
  out += (last_chunk ? "-" : "") + std::to_string(row.size()) + ",";
  out += row;
  out += "]}";
  return out;
}

// A connection property's value as text, whatever its JSON kind.
std::string property_value(TokenCursor& c) {
  if (c.peek_is(TokenKind::string)) return utf16_to_utf8(c.string());
  if (c.peek_is(TokenKind::number)) return c.next().bytes;
  if (c.accept(TokenKind::literal_true)) return "true";
  if (c.accept(TokenKind::literal_false)) return "false";
  c.skip_value();
  return {};
}

// The leading 4 in "parameters" must equal the number of entries in params, and their order is the
// order in which continue_execute reads a row's fields. Usuario comes out as
// [26,0,1,0,0,"Usuario",0,0,0].
std::string prepare_reply(std::int64_t handle, bool json_value) {
  std::string out = "{\"result\":[{\"handle\":[" + std::to_string(handle) +
                    "]},{\"fields\":[0,false]},{\"parameters\":[4";
  // [type, subtype, direction, precision, scale, "name", child position, size, flags]
  const struct {
    int type, direction;
    const char* name;
  } params[] = {{26, 1, "Usuario"},
                {26, 1, "senha"},
                {json_value ? 37 : 26, 1, "Value"},
                {26, 4, "ReturnParameter"}};
  for (const auto& p : params) {
    out += ",[" + std::to_string(p.type) + ",0," + std::to_string(p.direction) + ",0,0,";
    append_string(out, std::string_view(p.name));
    out += ",0,0,0]";
  }
  out += "]}]}";
  return out;
}

// The one-row table that describes the server, the answer to Dbx.MetaData
// GetDatabase (the 15-column form).
std::string get_database_reply(std::int64_t handle) {
  const struct {
    const char* name;
    int type, size;
  } columns[] = {
      {"QuoteChar", 26, 16},
      {"ProcedureQuoteChar", 26, 16},
      {"MaxCommands", 6, 0},
      {"SupportsTransactions", 4, 0},
      {"SupportsNestedTransactions", 4, 0},
      {"SupportsRowSetSize", 4, 0},
      {"ProductVersion", 26, 128},
      {"ProductName", 26, 128},
      {"QuotePrefix", 26, 16},
      {"QuoteSuffix", 26, 16},
      {"SupportsLowerCaseIdentifiers", 4, 0},
      {"SupportsUpperCaseIdentifiers", 4, 0},
      {"SupportsSPReturnCode", 4, 0},
      {"SupportsParameterMetadata", 4, 0},
      {"SupportsCatalogFunctions", 4, 0},
  };
  // One value per column, in the order of columns: the loop below fills the four from
  // SupportsLowerCaseIdentifiers to SupportsParameterMetadata, and the null is
  // SupportsCatalogFunctions.
  RowWriter row;
  row.string("\"");
  row.string("\"");
  row.int32(2147483647);
  row.boolean(false);
  row.boolean(false);
  row.boolean(false);  // row-set size: clients would try to set one
  row.string("2008");
  row.string("DataSnap");
  row.string("\"");
  row.string("\"");
  for (int i = 0; i < 4; ++i) row.boolean(false);
  row.null();

  RowWriter return_slot;
  return_slot.int32(0);
  std::string out = "{\"result\":[{\"rows\":[0]}," + data_object(return_slot.bytes()) +
                    ",{\"table\":[{\"fields\":[" + std::to_string(handle) +
                    ",false,1,0,true]},{\"columns\":[" + std::to_string(std::size(columns));
  for (const auto& col : columns) {
    out += ",[";
    append_string(out, std::string_view(col.name));
    out += "," + std::to_string(col.type) + ",0,0,0," + std::to_string(col.size) + ",0,0]";
  }
  out += "]}]}]}";
  // The row follows as a second object; a negative count marks the last rows.
  out += data_object(row.bytes(), /*last_chunk=*/true);
  return out;
}

// A null, missing or callback field reads as empty text, so the call cannot tell it from an empty
// string.
std::string field_string(const RowField& f) {
  switch (f.kind) {
    case RowField::Kind::bytes:
      return decode_row_string(f.bytes);
    case RowField::Kind::json:
      return sanitize_utf8(f.bytes);
    default:
      return {};
  }
}

// JSON may arrive as a json field or as the text of a string field; both are parsed here. An empty
// string is not JSON and gives an error reply, whereas a null field gives JSON null.
boost::json::value field_json(const RowField& f) {
  if (f.kind == RowField::Kind::null || f.kind == RowField::Kind::callback) return nullptr;
  std::string text = f.kind == RowField::Kind::json ? f.bytes : decode_row_string(f.bytes);
  // The framework writes pure ASCII; take other bytes as Latin-1 unless they
  // are valid UTF-8.
  if (sanitize_utf8(text) != text) text = latin1_to_utf8(text);
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec) throw RemoteError{RemoteError::Code::failure, "Valor JSON inválido: " + ec.message()};
  return value;
}

}  // namespace

Session::Session(CredentialCheck check_credentials, SessionLimits limits)
    : check_credentials_(std::move(check_credentials)),
      limits_(limits),
      reader_(limits.max_message, MessageReader::Side::server) {}

// Input after a disconnect is dropped. The queue limit is tested before pump, so it covers what a
// client sends while a call is running as well as one large burst.
SessionOutput Session::receive(std::string_view clear) {
  SessionOutput out;
  if (state_ == State::disconnected) return out;
  reader_.append(clear);
  if (reader_.buffered() > limits_.max_queued)
    throw ProtocolError("entrada acumulada grande demais");
  pump(out);
  return out;
}

// Ends the call that continue_execute started; in any other state it does nothing. The row has a
// field for each of the four parameters, so the status OK gives C0 C0 C0 22 4F 4B and a count of
// 6.
SessionOutput Session::complete(std::string status) {
  SessionOutput out;
  if (state_ != State::calling) return out;
  RowWriter row;
  for (int i = 0; i < 3; ++i) row.null();  // the inputs are not sent back
  row.string(status);
  out.messages.push_back("{\"result\":[{\"rows\":[0]}," + data_object(row.bytes()) + "]}");
  // Must precede pump, which would not run in the calling state. A queued execute may then start
  // at once, so the output can hold this reply and the next call together.
  state_ = State::connected;
  pump(out);
  return out;
}

// The state is tested again before each message because dispatch changes it. Stopping at calling
// keeps replies in request order and puts at most one call in an output.
void Session::pump(SessionOutput& out) {
  while (state_ != State::calling && state_ != State::disconnected) {
    const auto message = reader_.next();
    if (!message) break;
    dispatch(*message, out);
  }
}

// Handles one message by its first key. Replies go to out; a RemoteError is turned into a reply
// below, while a ProtocolError passes through to the caller of receive or complete.
void Session::dispatch(const std::vector<Token>& message, SessionOutput& out) {
  TokenCursor c(message);
  c.expect(TokenKind::begin_object);
  const auto first = c.key();
  try {
    if (state_ == State::awaiting_blob) {
      // The only thing the client sends now is the piece asked for.
      if (first != u"data") throw ProtocolError("bloco de more_blob esperado");
      const auto [count, bytes] = c.raw_block();
      on_blob_chunk(count, bytes, out);
      return;
    }
    // Invocation metadata, or a data object nobody asked for: skipped.
    if (first == u"metadata" || first == u"data") return;
    if (first != u"method") throw ProtocolError("requisição sem \"method\"");
    const auto verb = verb_of(c.string());
    if (!verb) return;  // unknown methods get no reply
    // A request may come without params. Otherwise the cursor is left at the first element of the
    // array, where the handlers start reading.
    if (c.accept(TokenKind::comma)) {
      if (c.key() != u"params") throw ProtocolError("requisição sem \"params\"");
      c.expect(TokenKind::begin_array);
    }
    if (state_ == State::refused || (state_ != State::connected && *verb != Verb::connect)) {
      // Before a successful connect, and after a refused one, any request
      // ends the connection, as a disconnect would: no second guess.
      state_ = State::disconnected;
      out.after = SessionOutput::After::close;
      return;
    }
    switch (*verb) {
      case Verb::connect:
        return handle_connect(c, out);
      case Verb::prepare:
        return handle_prepare(c, out);
      case Verb::execute:
        return handle_execute(c, out);
      case Verb::disconnect:
        state_ = State::disconnected;
        out.after = SessionOutput::After::close;
        return;
      case Verb::command_close: {
        const auto handle = c.integer();
        // Emptying the slot rather than erasing it keeps the other handles valid. An unknown
        // handle is ignored, and no reply is sent either way.
        if (valid_command(handle)) commands_[static_cast<std::size_t>(handle)].reset();
        return;
      }
      case Verb::reader_close:
        return;  // frees nothing: the command stays allocated
      case Verb::vendor_property:
        out.messages.push_back("{\"result\":[\"\"]}");
        return;
      case Verb::txbegin:
        out.messages.push_back("{\"result\":[0]}");
        return;
      case Verb::txend:
        out.messages.push_back("{\"result\":[]}");
        return;
      case Verb::next_result:
        out.messages.push_back("{\"result\":[false,0,false,-1]}");
        return;
      case Verb::next:
      case Verb::more_blob:
        throw RemoteError{RemoteError::Code::failure, "Operação não suportada por este servidor"};
    }
  } catch (const RemoteError& e) {
    if (state_ == State::awaiting_blob) state_ = State::connected;
    pending_ = {};
    out.messages.push_back(error_reply(e));
  }
}

// Without an object of properties, or with an empty one, the check still runs, on an empty user
// and password. Properties that match neither name are read and ignored.
void Session::handle_connect(TokenCursor& c, SessionOutput& out) {
  std::optional<std::string> user, password;
  if (c.accept(TokenKind::begin_object) && !c.accept(TokenKind::end_object)) {
    do {
      const auto name = c.key();
      auto value = property_value(c);
      // Names as a string list looks them up: any letter case, first one wins.
      if (!user && equals_ignore_case(name, "DSAuthenticationUser"))
        user = std::move(value);
      else if (!password && equals_ignore_case(name, "DSAuthenticationPassword"))
        password = std::move(value);
    } while (c.accept(TokenKind::comma));
  }
  out.checked_credentials = true;
  if (check_credentials_(user.value_or(""), password.value_or(""))) {
    state_ = State::connected;
    out.messages.push_back("{\"result\":[0,\"DataSnap\",2]}");
    return;
  }
  // From here the next request with a known verb, even one already queued, makes dispatch replace
  // the grace period with a plain close.
  state_ = State::refused;
  out.messages.push_back(error_reply({RemoteError::Code::authentication_failed, kAuthenticationFailed}));
  out.after = SessionOutput::After::close_after_grace;
  out.refused_credentials = true;
}

// Reads handle, updateable, type and text in that order. Type and text are checked before any
// command is touched, so a prepare rejected for them neither takes a slot nor changes one. Handle
// -1 asks for a new slot; a valid handle is bound to the new method in place.
void Session::handle_prepare(TokenCursor& c, SessionOutput& out) {
  const auto handle = c.integer();
  c.expect(TokenKind::comma);
  c.skip_value();  // "updateable"
  c.expect(TokenKind::comma);
  const auto type = c.string();
  c.expect(TokenKind::comma);
  const auto text = c.string();
  if (!equals_ignore_case(type, "DataSnap.ServerMethod"))
    throw RemoteError{RemoteError::Code::unrecognized_command_type, utf16_to_utf8(type) + " is an unrecognized command type"};
  CommandKind kind;
  if (equals_ignore_case(text, "TServerMethods1.print_texto"))
    kind = CommandKind::print_texto;
  else if (equals_ignore_case(text, "TServerMethods1.updateprint_json"))
    kind = CommandKind::updateprint_json;
  else
    throw RemoteError{RemoteError::Code::method_not_found,
                      utf16_to_utf8(text) + " method not found in the server method list"};
  std::int64_t h = handle;
  if (h == -1) {
    h = allocate_command(kind);
  } else if (valid_command(h)) {
    commands_[static_cast<std::size_t>(h)] = kind;
  } else {
    throw RemoteError{RemoteError::Code::invalid_command_handle, "Invalid command handle:  " + std::to_string(handle)};
  }
  out.messages.push_back(prepare_reply(h, kind == CommandKind::updateprint_json));
}

// Accepts two forms: {"handle":[n]}, followed by the row, for a prepared command, or
// {"fields":[...]}, which names the command itself and serves just the metadata query. The second
// form ignores the handle sent and allocates one, which stays taken until command_close.
void Session::handle_execute(TokenCursor& c, SessionOutput& out) {
  c.expect(TokenKind::begin_object);
  const auto first = c.key();
  if (first == u"fields") {
    // Unprepared: the command travels with the execute.
    c.expect(TokenKind::begin_array);
    c.integer();
    c.expect(TokenKind::comma);
    c.skip_value();
    c.expect(TokenKind::comma);
    const auto type = c.string();
    c.expect(TokenKind::comma);
    const auto text = c.string();
    if (type != u"Dbx.MetaData")
      throw RemoteError{RemoteError::Code::unrecognized_command_type, utf16_to_utf8(type) + " is an unrecognized command type"};
    if (!equals_ignore_case(text, "GetDatabase"))
      throw RemoteError{RemoteError::Code::unrecognized_command_type, utf16_to_utf8(text) + " is an unrecognized command type"};
    out.messages.push_back(get_database_reply(allocate_command(CommandKind::metadata)));
    return;
  }
  if (first != u"handle") throw ProtocolError("execute sem \"handle\" nem \"fields\"");
  c.expect(TokenKind::begin_array);
  const auto handle = c.integer();
  c.expect(TokenKind::end_array);
  c.expect(TokenKind::end_object);
  if (!valid_command(handle))
    throw RemoteError{RemoteError::Code::invalid_command_handle, "Invalid command handle:  " + std::to_string(handle)};
  const CommandKind kind = *commands_[static_cast<std::size_t>(handle)];
  if (kind == CommandKind::metadata) {
    out.messages.push_back(get_database_reply(handle));
    return;
  }
  // Parameter descriptions may come between the handle and the row: skipped.
  std::string row;
  // If data occurs twice, the last one counts. Without it the row is empty, and start_execute
  // makes every parameter null.
  while (c.accept(TokenKind::comma)) {
    c.expect(TokenKind::begin_object);
    if (c.key() == u"data")
      row = c.raw_block().second;
    else
      c.skip_value();
    c.expect(TokenKind::end_object);
  }
  start_execute(kind, row, out);
}

// A row that cannot be split becomes a RemoteError, so it costs the client this call and not the
// connection. The resize also drops fields beyond the fourth, and it is what lets the later code
// index 0 to 2 without a bounds check.
void Session::start_execute(CommandKind kind, std::string_view row, SessionOutput& out) {
  pending_ = {};
  pending_.kind = kind;
  try {
    pending_.fields = read_row(row);
  } catch (const std::invalid_argument& e) {
    throw RemoteError{RemoteError::Code::failure, e.what()};
  }
  // Usuario, senha, Value and the return slot; missing ones are null.
  pending_.fields.resize(4);
  continue_execute(out);
}

void Session::continue_execute(SessionOutput& out) {
  // Values longer than the client's inline room: ask for the rest, piece by
  // piece, before the call.
  for (; pending_.field < 3; ++pending_.field) {
    // Returning from inside the loop leaves pending_.field on the value being fetched, which is
    // where on_blob_chunk adds the pieces.
    if (pending_.fields[pending_.field].kind == RowField::Kind::bytes &&
        pending_.fields[pending_.field].continued) {
      // Each value gets a number of its own, since on_blob_chunk sets the state back before coming
      // here. If the last number was 4 and both Usuario and Value are continued, the requests are
      // [-1,5,0,0,0] and later [-1,6,0,2,0].
      if (state_ != State::awaiting_blob) pending_.blob = ++blob_counter_;
      state_ = State::awaiting_blob;
      out.messages.push_back("{\"more_blob\":[-1," + std::to_string(pending_.blob) + ",0," +
                             std::to_string(pending_.field) + ",0]}");
      return;
    }
  }
  // field_json below may throw, and the session must then be connected, ready for the next
  // request; calling is therefore set after the conversions.
  state_ = State::connected;
  MethodCall call;
  call.method = pending_.kind == CommandKind::updateprint_json ? RemoteMethod::updateprint_json
                                                               : RemoteMethod::print_texto;
  call.Usuario = field_string(pending_.fields[0]);
  call.senha = field_string(pending_.fields[1]);
  if (call.method == RemoteMethod::print_texto)
    call.text = field_string(pending_.fields[2]);
  else
    call.json = field_json(pending_.fields[2]);
  // The call has its own copies, so the buffers need not be held while the method runs.
  pending_ = {};
  state_ = State::calling;
  out.call = std::move(call);
}

// Adds one piece to the value at pending_.field. The limit counts the inline first piece too and
// is checked before the bytes are added. Further pieces of a value are asked for under the same
// blob number.
void Session::on_blob_chunk(std::int64_t count, std::string_view bytes, SessionOutput& out) {
  RowField& f = pending_.fields[pending_.field];
  if (f.bytes.size() + bytes.size() > limits_.max_value) throw ProtocolError("valor grande demais");
  f.bytes += bytes;
  // A positive count means more pieces follow; zero or negative, the last.
  if (count > 0) {
    out.messages.push_back("{\"more_blob\":[-1," + std::to_string(pending_.blob) + ",0," +
                           std::to_string(pending_.field) + ",0]}");
    return;
  }
  // Otherwise continue_execute would stop at this field again and request it anew.
  f.continued = false;
  state_ = State::connected;
  continue_execute(out);
}

std::size_t Session::held_bytes() const {
  std::size_t n = reader_.held_bytes();
  for (const auto& f : pending_.fields) n += f.bytes.capacity();
  return n;
}

// Takes the lowest free slot, whose index is the handle: with 0, 1 and 2 open and 1 then closed,
// the next is 1. The limit matters just when the list has to grow, so a full session can go on
// after a command_close.
std::int64_t Session::allocate_command(CommandKind kind) {
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    if (!commands_[i]) {
      commands_[i] = kind;
      return static_cast<std::int64_t>(i);
    }
  }
  if (commands_.size() >= limits_.max_commands)
    throw RemoteError{RemoteError::Code::failure, "Comandos abertos demais nesta conexão"};
  commands_.emplace_back(kind);
  return static_cast<std::int64_t>(commands_.size() - 1);
}

// Handles come from the client, so the range is checked before indexing. The comparison is done in
// 64 bits, because casting to a narrower size_t first could fold a huge handle onto a real slot.
bool Session::valid_command(std::int64_t handle) const {
  return handle >= 0 && static_cast<std::uint64_t>(handle) < commands_.size() &&
         commands_[static_cast<std::size_t>(handle)].has_value();
}

ServerConnection::ServerConnection(CredentialCheck check_credentials, std::string_view key_text,
                                   ConnectionLimits limits, std::vector<FilterKind> order)
    : channel_(key_text, std::move(order), limits.channel), session_(std::move(check_credentials), limits.session) {}

// Each message gets a frame of its own. A stay is not copied, so it cannot undo a close already in
// the step; the flags are ORed for the same reason.
void ServerConnection::add(Step& step, SessionOutput&& output) const {
  for (const auto& m : output.messages) step.out += channel_.frame(m);
  if (output.call) step.call = std::move(output.call);
  if (output.after != SessionOutput::After::stay) step.after = output.after;
  step.refused_credentials |= output.refused_credentials;
  step.checked_credentials |= output.checked_credentials;
}

// Handshake answers enter step.out first and framed replies follow, so the bytes must be sent in
// that order. Session is not called when the channel yields no clear bytes.
ServerConnection::Step ServerConnection::receive(std::string_view raw) {
  Step step;
  std::string clear;
  channel_.receive(raw, clear, step.out);
  if (!clear.empty()) add(step, session_.receive(clear));
  return step;
}

ServerConnection::Step ServerConnection::complete(std::string status) {
  Step step;
  add(step, session_.complete(std::move(status)));
  return step;
}

}  // namespace quenmar::tcp
