/*
 * Carries the TCP byte stream through length-prefixed frames whose bodies pass a chain of
 * encryption and compression filters. Each channel first exchanges a JSON description of its
 * filters and keys, builds its chain from the answer, and from then on appends decoded frame
 * bodies to the caller's clear text. FrameReader keeps a partial frame between calls, so input may
 * arrive cut at any point. The zlib streams come from a process-wide pool guarded by a mutex;
 * channels hold their own state without a lock. Malformed input throws ProtocolError, and a
 * channel does not roll back what it had already taken in.
 */
#include "protocol/tcp/filters.hpp"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/text.hpp"
#include "protocol/json_ascii.hpp"
#include "protocol/tcp/wire_json.hpp"

namespace quenmar::tcp {
namespace {

constexpr std::string_view kPc1Unit = "DbxSocketChannelNative";
constexpr std::string_view kZlibUnit = "DbxCompressionFilter";

void append_member(std::string& out, std::string_view name, std::string_view value_utf8) {
  append_json_ascii(out, utf8_to_utf16(name));
  out += ':';
  append_json_ascii(out, utf8_to_utf16(value_utf8));
}

std::vector<Token> tokenize_whole(std::string_view json) {
  Tokenizer tokenizer(json.size());
  std::vector<Token> tokens;
  std::size_t pos = 0;
  while (auto t = tokenizer.next(json, pos)) tokens.push_back(std::move(*t));
  // The tokenizer can run out of input in the middle of something; without this check a truncated
  // text would pass as a shorter one.
  if (!tokenizer.idle()) throw ProtocolError("JSON de filtros incompleto");
  return tokens;
}

// The threshold travels as a JSON string, not a number, hence the parse from text.
long parse_threshold(std::u16string_view text) {
  const std::string s = utf16_to_utf8(text);
  const auto value = parse_int<long>(s);
  if (!value) throw ProtocolError("CompressMoreThan inválido");
  return *value;
}

}  // namespace

std::string_view filter_id(FilterKind kind) {
  return kind == FilterKind::pc1 ? "PC1" : "ZLibCompression";
}

namespace {

// zlib streams kept for reuse, reset between frames: setting one up
// allocates (and clears) a few hundred KiB, too much to repeat per frame.
// They are kept in a pool that any thread takes from, not per thread: with
// the Windows edition's run time, a thread_local object's destructor runs on
// storage that the ending thread has already freed, so every network thread
// that ended wrote into (and freed through) memory that was by then in other
// hands.
struct Deflater {
  Deflater() {
    // Level 1 ("fastest"), zlib format with the full window: the stream
    // starts 78 01. Memory level 6 rather than 8: a frame is a few KiB, and
    // every reset clears the match table, 16 KiB instead of 64 KiB.
    if (deflateInit2(&z, 1, Z_DEFLATED, 15, 6, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  }
  ~Deflater() { deflateEnd(&z); }
  // A copy would end the same zlib state a second time in its destructor.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream z{};
};

struct Inflater {
  Inflater() {
    if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&z); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream z{};
};

// Idle streams of one kind. A frame borrows one (or a new one when none is
// idle) and gives it back; as many stay as frames were made at once, up to
// kKeep, so the pool holds what the threads that compress at once need.
template <class Stream>
class StreamPool {
 public:
  // Holds a borrowed stream for one frame and returns it in the destructor, so it also comes back
  // when encoding or decoding throws. The stream may come back in mid-use, which is why each
  // borrower resets it first.
  class Loan {
   public:
    Loan(StreamPool& pool, std::unique_ptr<Stream> stream)
        : pool_(pool), stream_(std::move(stream)) {}
    ~Loan() { pool_.give_back(std::move(stream_)); }
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    z_stream& z() { return stream_->z; }

   private:
    StreamPool& pool_;
    std::unique_ptr<Stream> stream_;
  };

  // Never destroyed: a thread may still make a frame while the process ends.
  static StreamPool& instance() {
    static auto* pool = new StreamPool;
    return *pool;
  }

  // give_back runs inside a destructor, where a throwing allocation would end the process.
  StreamPool() { idle_.reserve(kKeep); }  // giving back never allocates

  Loan borrow() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto stream = std::move(idle_.back());
        idle_.pop_back();
        return Loan(*this, std::move(stream));
      }
    }
    // Built after the lock is released, so that a slow zlib set-up does not hold up threads that
    // could take an idle stream.
    return Loan(*this, std::make_unique<Stream>());
  }

 private:
  static constexpr std::size_t kKeep = 8;

  void give_back(std::unique_ptr<Stream> stream) {
    {
      std::lock_guard lock(mutex_);
      // The size test and the reserved capacity belong together: push_back happens only below
      // kKeep, so it finds room.
      if (idle_.size() < kKeep) return idle_.push_back(std::move(stream));
    }
    // One too many: it goes, outside the lock.
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Stream>> idle_;
};

}  // namespace

std::string zlib_filter_encode(std::string_view data, long compress_more_than) {
  std::string out;
  // The first byte tells the decoder what follows: 2 for data as it stands, 1 for a zlib stream. A
  // size equal to the threshold stays uncompressed. The cast keeps the comparison signed;
  // otherwise a negative threshold would turn into a huge one.
  if (static_cast<long long>(data.size()) <= compress_more_than) {
    out.reserve(data.size() + 1);
    out += '\x02';
    out += data;
    return out;
  }
  auto deflater = StreamPool<Deflater>::instance().borrow();
  z_stream& z = deflater.z();
  deflateReset(&z);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream; anything but Z_STREAM_END is treated as failure.
  out.resize(1 + deflateBound(&z, static_cast<uLong>(data.size())));
  out[0] = '\x01';
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + 1);
  z.avail_out = static_cast<uInt>(out.size() - 1);
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::bad_alloc();
  out.resize(1 + z.total_out);
  return out;
}

std::string zlib_filter_decode(std::string_view data, std::size_t limit) {
  if (data.empty()) return {};
  // Any first byte other than 1 marks plain data: the byte is dropped and the rest returned. The
  // limit applies to inflated data only.
  if (data[0] != '\x01') return std::string(data.substr(1));
  auto inflater = StreamPool<Inflater>::instance().borrow();
  z_stream& z = inflater.z();
  inflateReset(&z);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + 1));
  z.avail_in = static_cast<uInt>(data.size() - 1);
  std::string out;
  int rc = Z_OK;
  char chunk[65536];
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = sizeof chunk - z.avail_out;
    // Checked before the append, so a small frame that expands enormously costs at most the limit
    // plus one chunk.
    if (out.size() + produced > limit) throw ProtocolError("dados comprimidos excedem o limite");
    // No progress with all input used: the stream was cut short.
    if ((rc != Z_OK && rc != Z_STREAM_END) || (rc == Z_OK && produced == 0 && z.avail_in == 0))
      throw ProtocolError("dados comprimidos inválidos");
    out.append(chunk, produced);
  }
  return out;
}

// Filters run in list order here and in decode alike. That works because the two ends hold
// mirrored lists: with the server at PC1, zlib and the client at zlib, PC1, the client compresses
// and then encrypts, while the server decrypts and then inflates.
std::string FilterChain::encode(std::string_view clear) const {
  std::string data(clear);
  for (const auto& f : filters)
    data = f.kind == FilterKind::pc1 ? f.own.encrypt(data)
                                     : zlib_filter_encode(data, f.compress_more_than);
  return data;
}

std::string FilterChain::decode(std::string_view body, std::size_t inflate_limit) const {
  std::string data(body);
  for (const auto& f : filters)
    data = f.kind == FilterKind::pc1 ? f.peer.decrypt(data)
                                     : zlib_filter_decode(data, inflate_limit);
  return data;
}

std::string filter_json(const std::vector<FilterKind>& order, std::string_view key_text,
                        long compress_more_than) {
  std::string out = "{";
  for (const auto kind : order) {
    // Only the opening brace is there before the first filter, so a longer text means a comma is
    // due.
    if (out.size() > 1) out += ',';
    append_json_ascii(out, utf8_to_utf16(filter_id(kind)));
    out += ":{";
    if (kind == FilterKind::pc1) {
      append_member(out, "Key", key_text);
      out += ',';
      append_member(out, "CODE", pc1_code(pc1_key(key_text)));
      out += ',';
      append_member(out, "FilterUnit", kPc1Unit);
    } else {
      append_member(out, "FilterUnit", kZlibUnit);
      out += ',';
      append_member(out, "CompressMoreThan", std::to_string(compress_more_than));
    }
    out += '}';
  }
  out += '}';
  return out;
}

// Accepts filter and member names in any letter case, but the FilterUnit value must match exactly.
// Members it does not know are skipped, provided their value is a string. The key checks wait
// until the whole object has been read, because Key and CODE may come in either order.
PeerFilters parse_filter_json(std::string_view json) {
  const auto tokens = tokenize_whole(json);
  TokenCursor c(tokens);
  PeerFilters peer;
  bool have_key = false;
  std::u16string code;
  c.expect(TokenKind::begin_object);
  if (!c.accept(TokenKind::end_object)) {
    do {
      const auto id = c.key();
      FilterKind kind;
      if (equals_ignore_case(id, "PC1"))
        kind = FilterKind::pc1;
      else if (equals_ignore_case(id, "ZLibCompression"))
        kind = FilterKind::zlib;
      else
        throw ProtocolError("filtro desconhecido: " + utf16_to_utf8(id));
      if (std::find(peer.order.begin(), peer.order.end(), kind) != peer.order.end())
        throw ProtocolError("filtro repetido");
      peer.order.push_back(kind);
      c.expect(TokenKind::begin_object);
      // In a do-while loop, continue jumps to the condition, so the comma that leads to the next
      // filter is still consumed.
      if (c.accept(TokenKind::end_object)) continue;
      do {
        const auto name = c.key();
        const auto value = c.string();
        if (equals_ignore_case(name, "FilterUnit")) {
          if (utf16_to_utf8(value) != (kind == FilterKind::pc1 ? kPc1Unit : kZlibUnit))
            throw ProtocolError("FilterUnit inesperado");
        } else if (kind == FilterKind::pc1 && equals_ignore_case(name, "Key")) {
          if (value.empty()) throw ProtocolError("chave PC1 vazia");
          peer.key = pc1_key(value);
          have_key = true;
        } else if (kind == FilterKind::pc1 && equals_ignore_case(name, "CODE")) {
          code = value;
        } else if (kind == FilterKind::zlib && equals_ignore_case(name, "CompressMoreThan")) {
          peer.compress_more_than = parse_threshold(value);
        }
      } while (c.accept(TokenKind::comma));
      c.expect(TokenKind::end_object);
    } while (c.accept(TokenKind::comma));
    c.expect(TokenKind::end_object);
  }
  if (!c.at_end()) throw ProtocolError("dados após o JSON de filtros");
  if (std::find(peer.order.begin(), peer.order.end(), FilterKind::pc1) != peer.order.end()) {
    if (!have_key) throw ProtocolError("chave PC1 ausente");
    const std::string code_text = utf16_to_utf8(code);
    if (!pc1_code_matches(peer.key, code_text)) throw ProtocolError("CODE do PC1 não confere");
  }
  return peer;
}

std::string frame(std::string_view body) {
  std::string out;
  out.reserve(5 + body.size());
  out += kFrameCode;
  // Length of the body alone, most significant byte first: 300 bytes give 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(body.size() >> shift);
  out += body;
  return out;
}

// Returns at most one frame and leaves pos just behind it, so callers loop until the input is used
// up. With nullopt, all input has been consumed and the partial header or body waits in the
// members.
std::optional<std::string> FrameReader::next(std::string_view in, std::size_t& pos) {
  while (pos < in.size()) {
    if (header_size_ < 5) {
      header_[header_size_++] = static_cast<unsigned char>(in[pos++]);
      if (header_size_ == 1 && header_[0] != kFrameCode) throw ProtocolError("quadro inválido");
      // Without this, the completeness test below would run on sizes left from the previous frame;
      // after an empty one, 0 equals 0 and a frame would be reported on a partial header.
      if (header_size_ < 5) continue;
      body_size_ = std::size_t{header_[1]} << 24 | std::size_t{header_[2]} << 16 |
                   std::size_t{header_[3]} << 8 | header_[4];
      if (body_size_ > max_body_) throw ProtocolError("quadro grande demais");
      body_.clear();
      // Grown as bytes arrive: a header alone must not claim the memory.
      body_.reserve(std::min<std::size_t>(body_size_, 64 * 1024));
    } else {
      const std::size_t n = std::min(body_size_ - body_.size(), in.size() - pos);
      body_.append(in.substr(pos, n));
      pos += n;
    }
    // Tested after the header branch too, so an empty body is delivered with its header's last
    // byte instead of waiting for more input.
    if (body_.size() == body_size_) {
      header_size_ = 0;
      return std::exchange(body_, {});
    }
  }
  return std::nullopt;
}

ServerChannel::ServerChannel(std::string_view key_text, std::vector<FilterKind> order,
                             ChannelLimits limits)
    : own_key_(key_text), order_(std::move(order)), limits_(limits), frames_(limits.max_handshake) {
  pc1_key(own_key_);  // refuses an empty key now rather than at the first client
}

// Moves from query to handshake to established, and one call may cross several states when the
// client's bytes arrive together. The filter description goes out after the fifth query byte; data
// frames count only once the client's own description has been accepted.
void ServerChannel::receive(std::string_view raw, std::string& clear, std::string& reply) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    switch (state_) {
      case State::query:
        if (raw[pos++] != kQueryByte) throw ProtocolError("consulta de filtros ausente");
        if (++query_bytes_ == 5) {
          reply += tcp::frame(filter_json(order_, own_key_, kDefaultCompressMoreThan));
          state_ = State::handshake;
        }
        break;
      case State::handshake:
        if (auto body = frames_.next(raw, pos)) {
          const PeerFilters peer = parse_filter_json(*body);
          // The peer's list has no repeats, so equal counts plus finding each of ours in it below
          // mean the same filters, in whatever order the peer named them.
          if (peer.order.size() != order_.size())
            throw ProtocolError("os filtros do cliente não são os do servidor");
          chain_.filters.clear();
          for (const auto kind : order_) {
            if (std::find(peer.order.begin(), peer.order.end(), kind) == peer.order.end())
              throw ProtocolError("os filtros do cliente não são os do servidor");
            FilterChain::Filter f{kind};
            if (kind == FilterKind::pc1) {
              // Each side encrypts with its own key, so the peer's key is the one that decrypts
              // what arrives.
              f.own = pc1_key(own_key_);
              f.peer = peer.key;
            }
            // The peer's threshold replaces ours.
            f.compress_more_than = peer.compress_more_than;
            chain_.filters.push_back(f);
          }
          // The handshake limit has done its work; the larger or smaller data limit applies from
          // the next header on.
          frames_.set_max_body(limits_.max_frame);
          state_ = State::established;
        }
        break;
      case State::established:
        if (auto body = frames_.next(raw, pos)) clear += chain_.decode(*body, limits_.max_inflate);
        break;
    }
  }
}

ClientChannel::ClientChannel(std::string key_text, ChannelLimits limits)
    : key_(std::move(key_text)), limits_(limits), frames_(limits.max_handshake) {
  pc1_key(key_);  // refuses an empty key
}

// The first frame is the server's description: it sets up the chain and produces the reply. Later
// frames, even in the same input, are decoded as data.
void ClientChannel::receive(std::string_view raw, std::string& clear, std::string& reply) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    auto body = frames_.next(raw, pos);
    if (!body) break;
    if (established_) {
      clear += chain_.decode(*body, limits_.max_inflate);
      continue;
    }
    // A client without filters of its own takes the server's, last to first.
    const PeerFilters server = parse_filter_json(*body);
    // Reversed so that each side undoes the other's steps in the opposite order; see
    // FilterChain::encode.
    const std::vector<FilterKind> order(server.order.rbegin(), server.order.rend());
    for (const auto kind : order) {
      FilterChain::Filter f{kind};
      if (kind == FilterKind::pc1) {
        f.own = pc1_key(key_);
        f.peer = server.key;
      }
      f.compress_more_than = server.compress_more_than;
      chain_.filters.push_back(f);
    }
    reply += tcp::frame(filter_json(order, key_, server.compress_more_than));
    frames_.set_max_body(limits_.max_frame);
    established_ = true;
  }
}

std::string ClientChannel::frames(std::string_view clear, std::size_t piece) const {
  std::string out;
  // Each piece is filtered and framed by itself, so the compression threshold applies per piece:
  // 2500 bytes with a piece of 1000 make frames from 1000, 1000 and 500. piece must be above zero,
  // or pos would not advance; empty text makes no frame.
  for (std::size_t pos = 0; pos < clear.size(); pos += piece)
    out += tcp::frame(chain_.encode(clear.substr(pos, piece)));
  return out;
}

}  // namespace quenmar::tcp
