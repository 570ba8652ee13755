#pragma once
// The PC1 stream cipher (128-bit key) as the TCP transport's "PC1" filter uses
// it: a fresh cipher for every frame, plaintext fed back into the key register.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quenmar::tcp {

using Pc1Key = std::array<std::uint8_t, 16>;

// The 16 key bytes of a key text: the low byte of each of its first 16 UTF-16
// units, padded with blanks. Throws std::invalid_argument for an empty key.
Pc1Key pc1_key(std::u16string_view units);
Pc1Key pc1_key(std::string_view utf8);

class Pc1Cipher {
 public:
  explicit Pc1Cipher(const Pc1Key& key) {
    for (std::size_t i = 0; i < words_.size(); ++i)
      words_[i] = static_cast<std::uint16_t>(key[2 * i] << 8 | key[2 * i + 1]);
  }

  std::uint8_t encrypt(std::uint8_t plain) {
    const std::uint8_t c = plain ^ keystream();
    feed_back(plain);
    return c;
  }
  std::uint8_t decrypt(std::uint8_t cipher) {
    const std::uint8_t p = cipher ^ keystream();
    feed_back(p);
    return p;
  }

 private:
  std::uint8_t keystream();
  // Every plaintext byte is XORed into each of the 16 key bytes: kept as one
  // running XOR of the plaintext, in both bytes of a word, applied as the
  // words are read.
  void feed_back(std::uint8_t plain) { fed_ ^= static_cast<std::uint16_t>(plain * 0x0101); }

  std::array<std::uint16_t, 8> words_;  // the key, two bytes a word, high byte first
  std::uint16_t fed_ = 0;
  std::uint16_t si_ = 0;
  std::uint16_t x1a2_ = 0;
};

// One message with a fresh cipher.
std::string pc1_encrypt(const Pc1Key& key, std::string_view plain);
std::string pc1_decrypt(const Pc1Key& key, std::string_view cipher);

// A key as a connection keeps it. The first message of 256 bytes or more
// leaves with it the cipher's rounds worked out for that key (5 KiB), which
// makes that message and every later one about twice as fast. Each message
// still starts a fresh cipher. Copies share the worked-out rounds.
struct Pc1RoundTable;
class Pc1Channel {
 public:
  Pc1Channel() = default;
  Pc1Channel(const Pc1Key& key) : key_(key) {}  // NOLINT: a key is a channel

  std::string encrypt(std::string_view plain) const;
  std::string decrypt(std::string_view cipher) const;

 private:
  Pc1Key key_{};
  // Made on the strand of the connection that owns the channel.
  mutable std::shared_ptr<const Pc1RoundTable> table_;
};

// The handshake's CODE: bytes 00..FF encrypted with `key`, 512 upper-case hex digits.
std::string pc1_code(const Pc1Key& key);

// True when `code` (hex, either case) decrypts with `key` to bytes 00..FF.
bool pc1_code_matches(const Pc1Key& key, std::string_view code);

}  // namespace quenmar::tcp
