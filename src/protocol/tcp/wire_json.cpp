#include "protocol/tcp/wire_json.hpp"

#include <boost/json.hpp>
#include <utility>

#include "platform/text.hpp"
#include "protocol/json_ascii.hpp"

namespace quenmar::tcp {
namespace {

constexpr std::size_t kMaxNumberChars = 32;
constexpr int kMaxSkipDepth = 64;
constexpr int kMaxMessageDepth = 64;
// Input already read is dropped once this much has piled up before the rest.
constexpr std::size_t kCompactAfter = 64 * 1024;

bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_number_char(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E' || c == '.';
}

bool is_raw_key(std::u16string_view s) {
  return s == u"data" || s == u"metadata" || s == u"callback";
}

void append_ascii_json(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out += ',';
        first = false;
        append_json_ascii(out, utf8_to_utf16(member.key()));
        out += ':';
        append_ascii_json(out, member.value());
      }
      out += '}';
      break;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v.get_array()) {
        if (!first) out += ',';
        first = false;
        append_ascii_json(out, element);
      }
      out += ']';
      break;
    }
    case boost::json::kind::string:
      append_json_ascii(out, utf8_to_utf16(v.get_string()));
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_: {
      char buf[64];
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
      out.append(buf, ec == std::errc() ? end : buf);
      break;
    }
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::null:
      out += "null";
      break;
  }
}

}  // namespace

Token Tokenizer::finish(TokenKind kind) {
  Token t{kind, std::move(current_.text), std::move(current_.bytes)};
  current_.text.clear();
  current_.bytes.clear();
  state_ = State::idle;
  note(t);
  return t;
}

// Follows `"data" : [ N ,` so that the bytes after the comma are read raw.
void Tokenizer::note(const Token& t) {
  switch (t.kind) {
    case TokenKind::string:
      raw_stage_ = is_raw_key(t.text) ? 1 : 0;
      return;
    case TokenKind::colon:
      raw_stage_ = raw_stage_ == 1 ? 2 : 0;
      return;
    case TokenKind::begin_array:
      raw_stage_ = raw_stage_ == 2 ? 3 : 0;
      return;
    case TokenKind::number: {
      if (raw_stage_ != 3) break;
      const auto n = parse_int<std::int64_t>(t.bytes);
      if (!n) break;
      const std::uint64_t magnitude =
          *n < 0 ? 0 - static_cast<std::uint64_t>(*n) : static_cast<std::uint64_t>(*n);
      if (magnitude > max_token_) throw ProtocolError("bloco de dados grande demais");
      raw_count_ = static_cast<std::size_t>(magnitude);
      raw_stage_ = 4;
      return;
    }
    case TokenKind::comma:
      if (raw_stage_ == 4) {
        state_ = State::raw;
        raw_left_ = raw_count_;
      }
      break;
    default:
      break;
  }
  raw_stage_ = 0;
}

std::optional<Token> Tokenizer::next(std::string_view in, std::size_t& pos) {
  if (state_ == State::raw && raw_left_ == 0) return finish(TokenKind::raw);
  while (pos < in.size()) {
    const auto c = static_cast<unsigned char>(in[pos]);
    switch (state_) {
      case State::idle:
        if (is_blank(c)) {
          ++pos;
          continue;
        }
        switch (c) {
          case '{':
            ++pos;
            return finish(TokenKind::begin_object);
          case '}':
            ++pos;
            return finish(TokenKind::end_object);
          case '[':
            ++pos;
            return finish(TokenKind::begin_array);
          case ']':
            ++pos;
            return finish(TokenKind::end_array);
          case ':':
            ++pos;
            return finish(TokenKind::colon);
          case ',':
            ++pos;
            return finish(TokenKind::comma);
          case '"':
            ++pos;
            state_ = State::string;
            continue;
          case 't':
            literal_rest_ = "rue";
            literal_kind_ = TokenKind::literal_true;
            break;
          case 'f':
            literal_rest_ = "alse";
            literal_kind_ = TokenKind::literal_false;
            break;
          case 'n':
            literal_rest_ = "ull";
            literal_kind_ = TokenKind::literal_null;
            break;
          default:
            if (!is_number_char(c)) throw ProtocolError("byte inesperado no JSON");
            state_ = State::number;
            continue;
        }
        ++pos;
        state_ = State::literal;
        continue;
      case State::string:
        ++pos;
        if (c == '"') return finish(TokenKind::string);
        if (c == '\\') {
          state_ = State::escape;
          continue;
        }
        if (current_.text.size() >= max_token_) throw ProtocolError("texto grande demais");
        current_.text += static_cast<char16_t>(c);  // Latin-1: the byte is the character
        continue;
      case State::escape: {
        ++pos;
        state_ = State::string;
        char16_t unit = c;  // any other escaped character stands for itself
        switch (c) {
          case 'b':
            unit = 0x08;
            break;
          case 'f':
            unit = 0x0C;
            break;
          case 'n':
            unit = 0x0A;
            break;
          case 'r':
            unit = 0x0D;
            break;
          case 't':
            unit = 0x09;
            break;
          case 'u':
            state_ = State::unicode;
            unicode_value_ = 0;
            unicode_digits_ = 0;
            continue;
          default:
            break;
        }
        if (current_.text.size() >= max_token_) throw ProtocolError("texto grande demais");
        current_.text += unit;
        continue;
      }
      case State::unicode: {
        const int h = hex_digit_value(static_cast<char>(c));
        if (h < 0) throw ProtocolError("escape \\u inválido");
        ++pos;
        unicode_value_ = unicode_value_ << 4 | static_cast<unsigned>(h);
        if (++unicode_digits_ == 4) {
          if (current_.text.size() >= max_token_) throw ProtocolError("texto grande demais");
          current_.text += static_cast<char16_t>(unicode_value_);
          state_ = State::string;
        }
        continue;
      }
      case State::number:
        if (!is_number_char(c)) return finish(TokenKind::number);
        if (current_.bytes.size() >= kMaxNumberChars) throw ProtocolError("número longo demais");
        current_.bytes += static_cast<char>(c);
        ++pos;
        continue;
      case State::literal:
        if (c != static_cast<unsigned char>(literal_rest_.front()))
          throw ProtocolError("literal inválido no JSON");
        ++pos;
        literal_rest_.remove_prefix(1);
        if (literal_rest_.empty()) return finish(literal_kind_);
        continue;
      case State::raw: {
        const std::size_t n = std::min(raw_left_, in.size() - pos);
        current_.bytes.append(in.substr(pos, n));
        pos += n;
        raw_left_ -= n;
        if (raw_left_ == 0) return finish(TokenKind::raw);
        continue;
      }
    }
  }
  return std::nullopt;
}

MessageReader::MessageReader(std::size_t max_message, Side side)
    : max_message_(max_message), side_(side), tokenizer_(max_message) {}

void MessageReader::append(std::string_view clear) {
  input_.append(clear);
}

std::optional<std::vector<Token>> MessageReader::next() {
  std::optional<std::vector<Token>> out;
  while (!out && input_pos_ < input_.size()) {
    const std::size_t before = input_pos_;
    auto token = tokenizer_.next(input_, input_pos_);
    message_bytes_ += input_pos_ - before;
    if (message_bytes_ > max_message_) throw ProtocolError("mensagem grande demais");
    if (!token) break;
    if (message_.empty() && token->kind != TokenKind::begin_object)
      throw ProtocolError("mensagem não começa com '{'");
    if (token->kind == TokenKind::begin_object || token->kind == TokenKind::begin_array) {
      if (++depth_ > kMaxMessageDepth) throw ProtocolError("JSON aninhado demais");
    } else if (token->kind == TokenKind::end_object || token->kind == TokenKind::end_array) {
      --depth_;
    }
    if (side_ == Side::client && message_.size() == 1 && token->kind == TokenKind::string &&
        token->text == u"error")
      error_reply_ = true;
    message_held_ += token->text.capacity() * sizeof(char16_t) + token->bytes.capacity();
    message_.push_back(std::move(*token));
    if (depth_ == 0 ||
        (error_reply_ && depth_ == 1 && message_.back().kind == TokenKind::end_object)) {
      out = std::exchange(message_, {});
      message_held_ = 0;
      depth_ = 0;
      message_bytes_ = 0;
      error_reply_ = false;
    }
  }
  if (input_pos_ == input_.size()) {
    // All read: the room a large message took goes back.
    if (input_.capacity() > kCompactAfter)
      input_ = std::string();
    else
      input_.clear();
    input_pos_ = 0;
  } else if (input_pos_ > kCompactAfter && input_pos_ > input_.size() / 2) {
    input_.erase(0, input_pos_);
    input_pos_ = 0;
  }
  return out;
}

const Token& TokenCursor::next() {
  if (at_end()) throw ProtocolError("mensagem incompleta");
  return tokens_[pos_++];
}

void TokenCursor::expect(TokenKind kind) {
  if (next().kind != kind) throw ProtocolError("mensagem malformada");
}

bool TokenCursor::accept(TokenKind kind) {
  if (!peek_is(kind)) return false;
  ++pos_;
  return true;
}

std::u16string TokenCursor::string() {
  const Token& t = next();
  if (t.kind != TokenKind::string) throw ProtocolError("texto esperado");
  return t.text;
}

std::int64_t TokenCursor::integer() {
  const Token& t = next();
  if (t.kind != TokenKind::number) throw ProtocolError("número esperado");
  const auto n = parse_int<std::int64_t>(t.bytes);
  if (!n) throw ProtocolError("número inteiro esperado");
  return *n;
}

bool TokenCursor::boolean() {
  const Token& t = next();
  if (t.kind == TokenKind::literal_true) return true;
  if (t.kind == TokenKind::literal_false) return false;
  throw ProtocolError("booleano esperado");
}

std::u16string TokenCursor::key() {
  auto k = string();
  expect(TokenKind::colon);
  return k;
}

void TokenCursor::skip_value() {
  int depth = 0;
  do {
    const Token& t = next();
    switch (t.kind) {
      case TokenKind::begin_object:
      case TokenKind::begin_array:
        if (++depth > kMaxSkipDepth) throw ProtocolError("JSON aninhado demais");
        break;
      case TokenKind::end_object:
      case TokenKind::end_array:
        if (--depth < 0) throw ProtocolError("mensagem malformada");
        break;
      case TokenKind::colon:
      case TokenKind::comma:
        if (depth == 0) throw ProtocolError("mensagem malformada");
        break;
      default:
        break;
    }
  } while (depth > 0);
}

std::pair<std::int64_t, std::string> TokenCursor::raw_block() {
  expect(TokenKind::begin_array);
  const std::int64_t n = integer();
  expect(TokenKind::comma);
  const Token& raw = next();
  if (raw.kind != TokenKind::raw) throw ProtocolError("bloco de dados esperado");
  expect(TokenKind::end_array);
  return {n, raw.bytes};
}

void append_string(std::string& out, std::u16string_view units) {
  out += '"';
  for (const char16_t u : units) {
    if (append_json_short_escape(out, u)) continue;
    if (u < 0x20 || u > 0xFF)
      append_json_unicode_escape(out, u);
    else
      out += static_cast<char>(u);
  }
  out += '"';
}

void append_string(std::string& out, std::string_view utf8) {
  append_string(out, utf8_to_utf16(utf8));
}

std::string ascii_json(const boost::json::value& value) {
  std::string out;
  append_ascii_json(out, value);
  return out;
}

bool equals_ignore_case(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace quenmar::tcp
