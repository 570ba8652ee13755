#pragma once
// The PC1 stream cipher (128-bit key) as the TCP transport's "PC1" filter uses
// it: a fresh cipher for every frame, plaintext fed back into the key register.
#include <array>
#include <cstdint>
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
  explicit Pc1Cipher(const Pc1Key& key) : key_(key) {}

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
  void feed_back(std::uint8_t plain) {
    for (auto& k : key_) k ^= plain;
  }

  Pc1Key key_;
  std::uint16_t si_ = 0;
  std::uint16_t x1a2_ = 0;
};

// One message with a fresh cipher.
std::string pc1_encrypt(const Pc1Key& key, std::string_view plain);
std::string pc1_decrypt(const Pc1Key& key, std::string_view cipher);

// The handshake's CODE: bytes 00..FF encrypted with `key`, 512 upper-case hex digits.
std::string pc1_code(const Pc1Key& key);

// True when `code` (hex, either case) decrypts with `key` to bytes 00..FF.
bool pc1_code_matches(const Pc1Key& key, std::string_view code);

}  // namespace quenmar::tcp
