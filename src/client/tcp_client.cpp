/*
 * Runs the TCP protocol as a sequence of blocking steps over Asio. The constructor connects, does
 * the filter handshake and logs in, each step needing the one before. A method call prepares its
 * command once, packs its parameters into a row and runs execute, which also hands out the pieces
 * of long values that the server asks for. Messages leave through send, the channel and write_raw;
 * incoming bytes pass through read_some and the channel into `replies`, from which read_object
 * takes whole objects. A time-out or network failure sets `broken`, after which write_raw refuses
 * to send.
 */
#include "client/tcp_client.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <map>
#include <optional>
#include <random>

#include "client/client_timeouts.hpp"
#include "platform/asio_errors.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "protocol/tcp/filters.hpp"
#include "protocol/tcp/row.hpp"
#include "protocol/tcp/wire_json.hpp"

namespace quenmar {
namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using boost::system::error_code;
using tcp::Token;
using tcp::TokenCursor;
using tcp::TokenKind;

namespace {

// Caps a single frame, its inflated content and the bytes waiting to become a reply alike.
constexpr std::size_t kMaxReply = 64 * 1024 * 1024;

std::runtime_error bad_reply(const std::string& what) {
  return std::runtime_error("Resposta inválida do servidor TCP: " + what);
}

// The stock client's key: 16 characters from a-z, A-Z, 0-9 and '!'.
std::string random_key() {
  static constexpr char alphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!";
  std::random_device device;
  // The bounds are inclusive: the array holds 63 characters and a terminating NUL, so sizeof is 64
  // and the last valid index is 62.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
  std::string key;
  for (int i = 0; i < 16; ++i) key += alphabet[pick(device)];
  return key;
}

// Throws the error reply `{"error":{...}` as TcpRemoteError.
[[noreturn]] void throw_error_reply(TokenCursor& c) {
  std::string name, message;
  int code = 0;
  c.expect(TokenKind::begin_object);
  // An empty object is accepted and gives an empty name, code 0 and an empty message. Members may
  // come in any order, and unknown ones are skipped.
  if (!c.accept(TokenKind::end_object)) {
    do {
      const auto key = c.key();
      if (key == u"name")
        name = utf16_to_utf8(c.string());
      else if (key == u"message")
        message = utf16_to_utf8(c.string());
      else if (key == u"code")
        code = static_cast<int>(c.integer());
      else
        c.skip_value();
    } while (c.accept(TokenKind::comma));
  }
  throw TcpRemoteError(std::move(name), code, message);
}

}  // namespace

// Holds the socket, the channel and what must last between calls. Only one call may run at a time:
// all operations share one io_context, and replies are matched to requests by order alone.
struct TcpClient::Impl {
  Impl(const std::string& host, unsigned short port, TcpClientOptions options)
      : host(host), port(port), options(options), channel(random_key(), reply_limits()) {
    // The parameter hides the member of the same name, hence `this->`. A zero size would make the
    // subtraction in send_chunk wrap around.
    if (options.buffer_kb == 0) this->options.buffer_kb = 32;
  }

  static tcp::ChannelLimits reply_limits() {
    tcp::ChannelLimits limits;
    limits.max_frame = kMaxReply;
    limits.max_inflate = kMaxReply;
    return limits;
  }

  // Widened before multiplying, so that the product is not computed in `unsigned`.
  std::size_t buffer_bytes() const { return std::size_t{options.buffer_kb} * 1024; }

  // Runs the io_context until the started operation finishes or time is up.
  void run(bool connecting = false) {
    // Every operation gets the full limit anew, so a reply that takes three reads may last up to
    // three times options.timeout.
    const auto limit = connecting ? options.connect_timeout : options.timeout;
    io.restart();
    io.run_for(limit);
    // With one operation in flight, the context stops by itself once the handler has run; if it
    // has not stopped, time ran out. Closing the socket cancels a socket operation, and io.run()
    // lets its handler finish while the caller's locals, which it refers to, still exist.
    if (!io.stopped()) {
      error_code ignored;
      socket.close(ignored);
      io.run();
      broken = true;
      throw client_timeout(connecting, limit, where());
    }
  }

  std::string where() const { return "servidor " + host + ":" + std::to_string(port); }

  // Sets `broken` before throwing, so that later writes are refused and close() skips the
  // disconnect message. A connection ended by the server gets a plain sentence; other errors keep
  // their code.
  [[noreturn]] void fail(const error_code& ec) {
    broken = true;
    if (ec == asio::error::eof || ec == asio::error::connection_reset)
      throw std::runtime_error("O servidor TCP encerrou a conexão (" + where() + ")");
    throw system_failure(to_std_error(ec), where());
  }

  // After bytes that cannot be decoded, the place where the next reply starts is unknown, so the
  // connection is given up.
  [[noreturn]] void fail(const tcp::ProtocolError& e) {
    broken = true;
    throw bad_reply(e.what());
  }

  void connect() {
    Tcp::resolver resolver(io);
    error_code ec;
    Tcp::resolver::results_type endpoints;
    resolver.async_resolve(host, std::to_string(port), [&](error_code e, auto results) {
      ec = e;
      endpoints = std::move(results);
    });
    // The lookup and the connect below are separate runs, each with the full connect_timeout.
    run(true);
    if (ec) fail(ec);
    if (options.local_address.empty()) {
      asio::async_connect(socket, endpoints, [&](error_code e, const Tcp::endpoint&) { ec = e; });
    } else {
      // A socket bound first: the range connect would close and reopen it.
      const auto from = asio::ip::make_address_v4(options.local_address, ec);
      // Each step runs only if `ec` is still clear, so one check below reports a bad literal, a
      // failed open or a failed bind. Port 0 lets the system choose the local port.
      if (!ec) socket.open(Tcp::v4(), ec);
      if (!ec) socket.bind(Tcp::endpoint(from, 0), ec);
      if (ec) fail(ec);
      auto to = endpoints.begin()->endpoint();
      for (const auto& e : endpoints) {
        if (!e.endpoint().address().is_v4()) continue;
        to = e.endpoint();
        break;
      }
      socket.async_connect(to, [&](error_code e) { ec = e; });
    }
    run(true);
    if (ec) fail(ec);
    // Sends small requests without delaying them to merge with later ones. `ec` is not checked, as
    // the connection works without the option.
    socket.set_option(Tcp::no_delay(true), ec);
  }

  void write_raw(const std::string& bytes) {
    if (broken) throw std::runtime_error("Conexão TCP inutilizada por uma falha anterior");
    error_code ec;
    // The write refers to `bytes` without copying it; this holds because run() does not return or
    // throw before the handler has run.
    asio::async_write(socket, asio::buffer(bytes), [&](error_code e, std::size_t) { ec = e; });
    run();
    if (ec) fail(ec);
  }

  // One read from the socket, through the connection layer; what the layer
  // answers (the handshake's second half) goes straight back.
  void read_some() {
    char buf[65536];
    error_code ec;
    std::size_t n = 0;
    socket.async_read_some(asio::buffer(buf), [&](error_code e, std::size_t k) {
      ec = e;
      n = k;
    });
    run();
    if (ec) fail(ec);
    std::string clear, answer;
    try {
      channel.receive(std::string_view(buf, n), clear, answer);
    } catch (const tcp::ProtocolError& e) {
      fail(e);
    }
    if (!answer.empty()) write_raw(answer);
    replies.append(clear);
    if (replies.buffered() > kMaxReply) {
      broken = true;
      throw bad_reply("resposta grande demais");
    }
  }

  // Sends one message as the stock writer does: frames of at most the
  // buffer size, the last one carrying the rest. Anything held back
  // unflushed goes first, in the same frames.
  void send(std::string message) {
    // The exchange empties `unflushed` before writing, so the held text cannot go out twice.
    write_raw(channel.frames(std::exchange(unflushed, {}) + message, buffer_bytes()));
  }

  // The next reply object; an error reply ends with its inner object.
  std::vector<Token> read_object() {
    // Buffered replies are handed out before the socket is read again, since one read may bring
    // several. A read that completes no reply just leads to another.
    for (;;) {
      try {
        if (auto reply = replies.next()) return std::move(*reply);
      } catch (const tcp::ProtocolError& e) {
        fail(e);
      }
      read_some();
    }
  }

  // Reads a reply that must be a result; returns a cursor positioned inside
  // its array. Error replies throw.
  TokenCursor expect_result(const std::vector<Token>& reply) {
    TokenCursor c(reply);
    c.expect(TokenKind::begin_object);
    const auto key = c.key();
    // An error reply does not set `broken`: it was read as a whole object, so the connection can
    // carry further requests.
    if (key == u"error") throw_error_reply(c);
    if (key != u"result") throw bad_reply("\"result\" esperado");
    c.expect(TokenKind::begin_array);
    return c;
  }

  void handshake() {
    // The query goes first, and read_some sends back whatever the channel answers until it reports
    // itself established. Login must wait for that, because its messages go through the channel's
    // frames.
    write_raw(tcp::ClientChannel::query());
    while (!channel.established()) read_some();
  }

  void login(const std::string& user, const std::string& password) {
    std::string m = "{\"method\":\"connect\",\"params\":[{";
    const std::pair<const char*, std::string> properties[] = {
        {"DriverName", "DataSnap"},       {"HostName", host},
        {"Port", std::to_string(port)},   {"CommunicationProtocol", "tcp/ip"},
        {"DatasnapContext", "datasnap/"}, {"BufferKBSize", std::to_string(options.buffer_kb)},
        {"DSAuthenticationUser", user},   {"DSAuthenticationPassword", password},
    };
    bool first = true;
    for (const auto& [name, value] : properties) {
      if (!first) m += ',';
      first = false;
      tcp::append_string(m, std::string_view(name));
      m += ':';
      tcp::append_string(m, value);
    }
    m += "}]}";
    send(m);
    expect_result(read_object());
    // Set only after the server accepted the login; close() says disconnect only from then on.
    connected = true;

    // What every stock client does next: read the server's metadata table.
    send(R"({"method":"execute","params":[{"fields":[-1,false,"Dbx.MetaData","GetDatabase"]}]})");
    const auto reply = read_object();
    expect_result(reply);
    std::int64_t command = 0, row_handle = 1;
    // Looks for "fields" followed by a colon, so that a string value with the same text does not
    // match. The cursor then skips to just after the colon: "fields":[5,true,7] gives command 5
    // and row_handle 7, and later the reader_close parameters [7,5].
    for (std::size_t i = 0; i + 4 < reply.size(); ++i) {
      if (reply[i].kind == TokenKind::string && reply[i].text == u"fields" &&
          reply[i + 1].kind == TokenKind::colon) {
        TokenCursor f(reply);
        for (std::size_t k = 0; k < i + 2; ++k) f.next();
        f.expect(TokenKind::begin_array);
        command = f.integer();
        f.expect(TokenKind::comma);
        f.skip_value();
        f.expect(TokenKind::comma);
        row_handle = f.integer();
        break;
      }
    }
    // The rows follow as data objects; a negative count marks the last.
    for (;;) {
      // The rows are read only to be dropped; left in the stream, they would be taken for the
      // reply to the next request. A count of zero ends the loop too.
      const auto rows = read_object();
      TokenCursor r(rows);
      r.expect(TokenKind::begin_object);
      if (r.key() != u"data") throw bad_reply("linhas da tabela esperadas");
      if (r.raw_block().first <= 0) break;
    }
    // As older stock clients do: reader_close is written but not flushed, so it
    // travels with the next request.
    unflushed = "{\"method\":\"reader_close\",\"params\":[" + std::to_string(row_handle) + "," +
                std::to_string(command) + "]}";
  }

  // Returns the number by which execute names the command: a reply {"result":[{"handle":[3 gives
  // 3.
  std::int64_t prepare(const char* method) {
    send(
        std::string(
            R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod","TServerMethods1.)") +
        method + "\"]}");
    const auto reply = read_object();
    auto c = expect_result(reply);
    c.expect(TokenKind::begin_object);
    if (c.key() != u"handle") throw bad_reply("\"handle\" esperado");
    c.expect(TokenKind::begin_array);
    return c.integer();
  }

  // Appends a string parameter as the stock client's row buffer does: what
  // does not fit the inline room stays behind for more_blob.
  void add_string(tcp::RowWriter& row, int ordinal, const std::string& utf8) {
    const std::string encoded = tcp::encode_row_string(utf8);
    const std::size_t buffer = buffer_bytes();
    // With 32 KB, minimum is 32768 - 2048 = 30720, so a value at offset 0 has 30717 bytes of room.
    // The room shrinks as the row fills but stays at least 1024: offset 29693 gives exactly 1024,
    // and so does any later one. With 128 KB the cap of 65535 applies.
    const std::size_t minimum = buffer < 2048 ? buffer : buffer - 2048;
    const std::size_t off = row.size();
    const std::size_t room =
        off + 1027 > minimum ? 1024 : std::min<std::size_t>(minimum - off - 3, 65535);
    if (encoded.size() <= room) {
      row.string_header(encoded.size());
      row.append(encoded);
      return;
    }
    row.string_header(room, /*continued=*/true);
    row.append(std::string_view(encoded).substr(0, room));
    // Kept under the parameter's position, by which more_blob asks for it. At least one byte is
    // left here, since a value that fits has already returned.
    rest[ordinal] = encoded.substr(room);
  }

  // Sends the row and then serves the server's requests until a result or an error ends the call.
  // The row goes into the message as raw bytes, preceded by its length, not as JSON text.
  std::string execute(std::int64_t handle, const tcp::RowWriter& row) {
    std::string m = "{\"method\":\"execute\",\"params\":[{\"handle\":[" + std::to_string(handle) +
                    "]},{\"data\":[" + std::to_string(row.size()) + ",";
    m += row.bytes();
    m += "]}]}";
    send(std::move(m));
    for (;;) {
      const auto reply = read_object();
      TokenCursor c(reply);
      c.expect(TokenKind::begin_object);
      const auto key = c.key();
      if (key == u"more_blob") {
        c.expect(TokenKind::begin_array);
        // Five integers are read, and the fourth is the position of the parameter whose next piece
        // is wanted.
        std::int64_t fields[5] = {};
        for (int i = 0; i < 5; ++i) {
          if (i) c.expect(TokenKind::comma);
          fields[i] = c.integer();
        }
        send_chunk(static_cast<int>(fields[3]));
        continue;
      }
      if (key == u"error") {
        // The server may finish without asking for every piece; leftovers must not be there for
        // the next call, which uses the same positions.
        rest.clear();
        throw_error_reply(c);
      }
      if (key != u"result") continue;  // metadata, callbacks: nothing for us
      rest.clear();
      c.expect(TokenKind::begin_array);
      std::string row_bytes;
      while (!c.at_end()) {
        const Token& t = c.next();
        // Later raw blocks replace earlier ones, so the last one is the result row.
        if (t.kind == TokenKind::raw) row_bytes = t.bytes;
      }
      std::vector<tcp::RowField> fields;
      try {
        fields = tcp::read_row(row_bytes);
      } catch (const std::invalid_argument& e) {
        throw bad_reply(e.what());
      }
      // Both methods send three parameters and a null for the return value, so the returned text
      // is field 3. A null there is an error, not an empty text.
      if (fields.size() < 4 || fields[3].kind != tcp::RowField::Kind::bytes)
        throw bad_reply("linha de resposta sem o texto de retorno");
      return tcp::decode_row_string(fields[3].bytes);
    }
  }

  // The next piece of a long value; the count is padded to 9 characters and
  // is negative on the last piece.
  void send_chunk(int ordinal) {
    auto it = rest.find(ordinal);
    if (it == rest.end()) throw bad_reply("more_blob para um valor desconhecido");
    std::string& left = it->second;
    // The 21 bytes are the message around the piece: 9 for {"data":[, 9 for the count, 1 for the
    // comma and 2 for the end. A full piece thus fills one buffer exactly, 32747 bytes of data at
    // 32 KB.
    const std::size_t n = std::min(left.size(), buffer_bytes() - 21);
    const bool last = n == left.size();
    // With 40000 bytes left at 32 KB, the first count is "32747" and the second "-7253", each
    // padded with spaces. resize only lengthens, so a longer count is not cut.
    std::string count = (last ? "-" : "") + std::to_string(n);
    count.resize(std::max<std::size_t>(count.size(), 9), ' ');
    std::string m = "{\"data\":[" + count + ",";
    m.append(left, 0, n);
    m += "]}";
    left.erase(0, n);
    // Once the entry is gone, another request for this parameter throws instead of sending an
    // empty piece.
    if (last) rest.erase(it);
    send(std::move(m));
  }

  // Does nothing on a closed socket, so the destructor may follow an explicit close(). The
  // farewell is sent without waiting for a reply, and a failure to send it is dropped.
  void close() {
    if (!socket.is_open()) return;
    if (connected && !broken) {
      try {
        std::string m;
        // Only prepared commands have a handle to close. send also puts a still unflushed
        // reader_close in front.
        for (const auto& h : {print_handle, json_handle})
          if (h) m += "{\"method\":\"command_close\",\"params\":[" + std::to_string(*h) + "]}";
        m += "{\"method\":\"disconnect\",\"params\":[0]}";
        send(m);
      } catch (const std::exception&) {
        // Closing anyway.
      }
    }
    error_code ignored;
    socket.shutdown(Tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  std::string host;
  unsigned short port;
  TcpClientOptions options;
  // Declared before the socket, which is built from it and must be destroyed before it.
  asio::io_context io;
  Tcp::socket socket{io};
  tcp::ClientChannel channel;
  tcp::MessageReader replies{kMaxReply, tcp::MessageReader::Side::client};
  // Text that send puts before the next message; login leaves the reader_close here.
  std::string unflushed;
  std::map<int, std::string> rest;  // what more_blob still has to send, by ordinal
  // Empty until the first call of each method, then reused for the life of the connection.
  std::optional<std::int64_t> print_handle, json_handle;
  bool connected = false;
  bool broken = false;
};

// If a step throws, ~TcpClient does not run, because the object was never complete; destroying
// impl_ closes the socket without a disconnect message.
TcpClient::TcpClient(const std::string& host, unsigned short port, const std::string& user,
                     const std::string& password, TcpClientOptions options)
    : impl_(std::make_unique<Impl>(host, port, options)) {
  impl_->connect();
  impl_->handshake();
  impl_->login(user, password);
}

TcpClient::~TcpClient() {
  try {
    impl_->close();
  } catch (...) {
    // A destructor does not throw.
  }
}

std::string TcpClient::print_texto(const std::string& Usuario, const std::string& senha,
                                   const std::string& Value) {
  // If prepare throws, the handle stays empty and the next call prepares again.
  if (!impl_->print_handle) impl_->print_handle = impl_->prepare("print_texto");
  // The order of the fields matters: positions 0 to 2 are the parameters and 3 the return value
  // that execute reads. Each string's inline room depends on what the row already holds.
  tcp::RowWriter row;
  impl_->add_string(row, 0, Usuario);
  impl_->add_string(row, 1, senha);
  impl_->add_string(row, 2, Value);
  row.null();  // the return value
  return impl_->execute(*impl_->print_handle, row);
}

// Works like print_texto, with its own command. The JSON goes into the row whole, as ASCII text,
// and is not split for more_blob as strings are; a JSON null becomes a null field.
std::string TcpClient::updateprint_json(const std::string& Usuario, const std::string& senha,
                                        const boost::json::value& Value) {
  if (!impl_->json_handle) impl_->json_handle = impl_->prepare("updateprint_json");
  tcp::RowWriter row;
  impl_->add_string(row, 0, Usuario);
  impl_->add_string(row, 1, senha);
  if (Value.is_null())
    row.null();
  else
    row.json(tcp::ascii_json(Value));
  row.null();
  return impl_->execute(*impl_->json_handle, row);
}

void TcpClient::close() {
  impl_->close();
}

}  // namespace quenmar
