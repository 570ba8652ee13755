#pragma once
// The JSON text of the TCP message layer as the framework's stream reader and
// writer handle it: a byte-at-a-time tokenizer (strings are Latin-1 bytes plus
// \u escapes, never UTF-8) with raw blocks {"data":[N,<N bytes>]}, and the
// writer's escaping rules.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quenmar::tcp {

// A peer broke the protocol; the connection is closed.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TokenKind : std::uint8_t {
  begin_object,
  end_object,
  begin_array,
  end_array,
  colon,
  comma,
  string,
  number,
  literal_true,
  literal_false,
  literal_null,
  raw,  // the bytes of a raw block, right after its count's comma
};

struct Token {
  TokenKind kind;
  std::u16string text;  // string: its UTF-16 units
  std::string bytes;    // number: its characters; raw: the block's bytes
};

// Incremental tokenizer: bytes may arrive in any pieces; state carries over.
class Tokenizer {
 public:
  explicit Tokenizer(std::size_t max_token_bytes) : max_token_(max_token_bytes) {}

  // Reads from `in` at `pos` until one token is complete (returned, `pos`
  // just past it) or the input runs out (nullopt, partial state kept).
  // Throws ProtocolError on bytes no token can start with.
  std::optional<Token> next(std::string_view in, std::size_t& pos);

  // True between tokens (no partial token held).
  bool idle() const { return state_ == State::idle; }
  // Bytes the partial token holds.
  std::size_t held_bytes() const {
    return current_.text.capacity() * sizeof(char16_t) + current_.bytes.capacity();
  }

 private:
  enum class State : std::uint8_t { idle, string, escape, unicode, number, literal, raw };
  Token finish(TokenKind kind);
  void note(const Token& t);

  std::size_t max_token_;
  State state_ = State::idle;
  Token current_{TokenKind::string, {}, {}};
  std::string_view literal_rest_;
  TokenKind literal_kind_ = TokenKind::literal_null;
  unsigned unicode_value_ = 0;
  int unicode_digits_ = 0;
  std::size_t raw_left_ = 0;
  // Progress through `"data" : [ N ,` (0 = none), and N.
  int raw_stage_ = 0;
  std::size_t raw_count_ = 0;
};

// Cuts the clear message stream into messages, each one JSON object read as
// tokens; the bytes may arrive in any pieces. Both sides read this way; a
// client also reads as the stock client does, where an error reply
// `{"error":{...}` ends with its inner object.
class MessageReader {
 public:
  enum class Side : std::uint8_t { server, client };
  MessageReader(std::size_t max_message, Side side);

  void append(std::string_view clear);
  // Bytes appended and not yet read.
  std::size_t buffered() const { return input_.size() - input_pos_; }
  // Bytes held: the input, the partial token and the message read so far.
  std::size_t held_bytes() const {
    return input_.capacity() + tokenizer_.held_bytes() + message_.capacity() * sizeof(Token) +
           message_held_;
  }
  // The next complete message, or nullopt when the input ran out first (what
  // was read stays held). Throws ProtocolError for a message that does not
  // begin with '{', nests too deep or grows past the limit.
  std::optional<std::vector<Token>> next();

 private:
  std::size_t max_message_;
  Side side_;
  std::string input_;
  std::size_t input_pos_ = 0;
  Tokenizer tokenizer_;
  std::vector<Token> message_;
  std::size_t message_held_ = 0;  // the bytes of the tokens in message_
  int depth_ = 0;
  std::size_t message_bytes_ = 0;
  bool error_reply_ = false;
};

// Reads a complete message's tokens.
class TokenCursor {
 public:
  explicit TokenCursor(const std::vector<Token>& tokens) : tokens_(tokens) {}

  bool at_end() const { return pos_ >= tokens_.size(); }
  bool peek_is(TokenKind kind) const { return !at_end() && tokens_[pos_].kind == kind; }
  const Token& next();
  void expect(TokenKind kind);
  bool accept(TokenKind kind);  // consumes it when it is next
  std::u16string string();
  std::int64_t integer();
  bool boolean();
  // Reads `"key":` and returns the key.
  std::u16string key();
  // Skips one value of any kind (raw blocks included).
  void skip_value();
  // Reads `[N,<raw>]` after a raw key's colon; returns N and the bytes.
  std::pair<std::int64_t, std::string> raw_block();

 private:
  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
};

// Writer side: "..." with the stock writer's escaping (Latin-1 bytes, \u for
// the rest).
void append_string(std::string& out, std::u16string_view units);
void append_string(std::string& out, std::string_view utf8);

// A JSON value as the framework writes one inside a row: compact, members in
// order, pure ASCII with `\/` and upper-case \uXXXX.
std::string ascii_json(const boost::json::value& value);

// ASCII case-insensitive comparison of a wire string with a name.
bool equals_ignore_case(std::u16string_view a, std::string_view b);

}  // namespace quenmar::tcp
