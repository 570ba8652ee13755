#pragma once
// The connection layer: the filter handshake, frames (0D + big-endian length)
// and the two filters, PC1 and ZLibCompression, applied per frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/tcp/pc1.hpp"

namespace quenmar::tcp {

enum class FilterKind : std::uint8_t { pc1, zlib };

// The filter's id in the handshake JSON.
std::string_view filter_id(FilterKind kind);

inline constexpr long kDefaultCompressMoreThan = 1024;
inline constexpr char kQueryByte = 0x05;
inline constexpr char kFrameCode = 0x0D;

// ZLibCompression, sending: `01` + zlib stream (level 1) when the data is
// strictly longer than `compress_more_than`, else `02` + the data.
std::string zlib_filter_encode(std::string_view data, long compress_more_than);
// Receiving: `01` inflates the rest, any other first byte is dropped. Throws
// ProtocolError for a broken stream or one inflating past `limit` bytes.
std::string zlib_filter_decode(std::string_view data, std::size_t limit);

// One side's filters, in its own list order.
struct FilterChain {
  struct Filter {
    FilterKind kind;
    Pc1Channel own{};   // pc1: encrypts what this side sends
    Pc1Channel peer{};  // pc1: decrypts what the peer sends
    long compress_more_than = kDefaultCompressMoreThan;
  };
  std::vector<Filter> filters;

  // Each filter's sending transform, in list order.
  std::string encode(std::string_view clear) const;
  // Each filter's receiving transform, also in list order (not reversed).
  std::string decode(std::string_view body, std::size_t inflate_limit) const;
};

// The handshake JSON for filters in `order`, with this side's key and threshold.
std::string filter_json(const std::vector<FilterKind>& order, std::string_view key_text,
                        long compress_more_than);

// What a peer's handshake JSON announced, checked: known ids only, each once;
// PC1's CODE decrypts with its key to 00..FF; FilterUnit, where given, right.
struct PeerFilters {
  std::vector<FilterKind> order;
  Pc1Key key{};
  long compress_more_than = kDefaultCompressMoreThan;
};
PeerFilters parse_filter_json(std::string_view json);

// `0D` + 4-byte big-endian length + body.
std::string frame(std::string_view body);

// Cuts frames out of a byte stream.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_body) : max_body_(max_body) {}
  void set_max_body(std::size_t n) { max_body_ = n; }
  // A complete frame body, or nullopt when `in` ran out first. Throws
  // ProtocolError for another header code or a length above the limit.
  std::optional<std::string> next(std::string_view in, std::size_t& pos);
  // Part of a header or body is held.
  bool mid_frame() const { return header_size_ > 0; }
  // Bytes the partial body holds.
  std::size_t held_bytes() const { return body_.capacity(); }

 private:
  std::size_t max_body_;
  unsigned char header_[5] = {};
  std::size_t header_size_ = 0;
  std::size_t body_size_ = 0;
  std::string body_;
};

// Limits of one connection's input; larger input closes the connection.
struct ChannelLimits {
  std::size_t max_frame = 16 * 1024 * 1024;    // one frame's body
  std::size_t max_inflate = 16 * 1024 * 1024;  // one frame after inflating
  std::size_t max_handshake = 64 * 1024;       // the peer's filter JSON
};

// The server side of the connection layer, without I/O.
class ServerChannel {
 public:
  ServerChannel(std::string_view key_text,
                std::vector<FilterKind> order = {FilterKind::pc1, FilterKind::zlib},
                ChannelLimits limits = {});

  // Consumes bytes from the socket: appends the clear message stream to
  // `clear` and handshake answers to `reply`. Throws ProtocolError (the
  // connection must be closed).
  void receive(std::string_view raw, std::string& clear, std::string& reply);
  // One frame carrying `clear`.
  std::string frame(std::string_view clear) const { return tcp::frame(chain_.encode(clear)); }

  bool established() const { return state_ == State::established; }
  // Handshake unfinished, or a frame partly received.
  bool mid_frame() const { return state_ != State::established || frames_.mid_frame(); }
  // Bytes held for input not yet passed on.
  std::size_t held_bytes() const { return frames_.held_bytes(); }

 private:
  enum class State : std::uint8_t { query, handshake, established };

  std::string own_key_;
  std::vector<FilterKind> order_;
  ChannelLimits limits_;
  State state_ = State::query;
  int query_bytes_ = 0;
  FrameReader frames_;
  FilterChain chain_;
};

// The client side of the connection layer, without I/O, as the framework's
// stock client speaks it: the filter query first; then the server's filters,
// taken last to first, with this side's own PC1 key and the server's
// threshold; then frames.
class ClientChannel {
 public:
  // `key_text`: this side's PC1 key.
  explicit ClientChannel(std::string key_text, ChannelLimits limits = {});

  // The filter query, sent before anything else.
  static std::string query() { return std::string(5, kQueryByte); }
  // Consumes bytes from the socket: appends the clear message stream to
  // `clear` and, once the server's filter JSON is in, this side's answer to
  // `reply`. Throws ProtocolError (the connection is of no further use).
  void receive(std::string_view raw, std::string& clear, std::string& reply);
  // Frames carrying `clear`, in pieces of at most `piece` clear bytes (the
  // stock client writes a message in pieces of its buffer size).
  std::string frames(std::string_view clear, std::size_t piece) const;

  bool established() const { return established_; }

 private:
  std::string key_;
  ChannelLimits limits_;
  bool established_ = false;
  FrameReader frames_;
  FilterChain chain_;
};

}  // namespace quenmar::tcp
