#pragma once
// SHA-256, HMAC-SHA-256 and PBKDF2-HMAC-SHA-256 (FIPS 180-4, RFC 2104,
// RFC 8018): what a stored password's hash is made of. Plain C++, alike on
// both systems.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenmar {

using Sha256Digest = std::array<unsigned char, 32>;

// SHA-256 fed in pieces.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  void block(const unsigned char* p);
  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes fed
};

Sha256Digest sha256(std::string_view bytes);

Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// `length` bytes of PBKDF2 with HMAC-SHA-256 as its pseudo-random function.
std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt,
                               std::uint32_t iterations, std::size_t length);

}  // namespace quenmar
