/*
 * Turns a password into a self-describing text and checks a password against such a text. Hashing
 * draws a salt and writes scheme, iterations, salt and hash separated by '$'. Verifying splits
 * that text again and repeats the derivation with the salt and iterations found in it, so hashes
 * made with another iteration count still verify.
 */
#include "settings/password_hash.hpp"

#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/digest.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace quenmar {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
// Bounds the work that a stored text can ask of verify_password.
constexpr std::uint32_t kMaxIterations = 10000000;

std::string to_hex(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char c : bytes) {
    // Without the cast a byte from 0x80 up could be negative and give an index outside the digits.
    // Byte 0xAF becomes "af".
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit_value(hex[i]), lo = hex_digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

struct Parsed {
  std::uint32_t iterations;
  std::string salt, hash;
};

std::optional<Parsed> parse(std::string_view stored) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const auto dollar = stored.find('$', at);
    // For the last part dollar is npos; the length is then huge and substr cuts it at the end of
    // the text.
    parts.push_back(stored.substr(at, dollar - at));
    if (dollar == std::string_view::npos) break;
    at = dollar + 1;
  }
  if (parts.size() != 4 || parts[0] != kScheme) return std::nullopt;
  const auto iterations = parse_int<std::uint32_t>(parts[1]);
  auto salt = from_hex(parts[2]);
  auto hash = from_hex(parts[3]);
  // The hash must be 32 bytes, as many as verify_password derives, because its loop indexes both
  // strings by the derived length. The salt may have any length above zero.
  if (!iterations || *iterations < 1 || *iterations > kMaxIterations || !salt || !hash ||
      hash->size() != 32)
    return std::nullopt;
  return Parsed{*iterations, std::move(*salt), std::move(*hash)};
}

}  // namespace

std::string hash_password_with_salt(std::string_view password, std::string_view salt,
                                    std::uint32_t iterations) {
  const std::string hash = pbkdf2_hmac_sha256(password, salt, iterations, 32);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + to_hex(salt) + "$" +
         to_hex(hash);
}

std::string hash_password(std::string_view password, std::uint32_t iterations) {
  unsigned char salt[16];
  random_bytes(salt, sizeof salt);
  return hash_password_with_salt(
      password, std::string_view(reinterpret_cast<const char*>(salt), sizeof salt), iterations);
}

bool password_hash_shape(std::string_view stored) {
  return parse(stored).has_value();
}

bool verify_password(std::string_view password, std::string_view stored) {
  const auto parsed = parse(stored);
  if (!parsed)
    throw std::invalid_argument(
        "Senha guardada em formato desconhecido (esperado pbkdf2-sha256$ITERAÇÕES$SAL$HASH).");
  const std::string hash = pbkdf2_hmac_sha256(password, parsed->salt, parsed->iterations, 32);
  // Differences are gathered over all the bytes without an early exit, so the time does not show
  // where the first mismatch lies.
  unsigned diff = 0;
  for (std::size_t i = 0; i < hash.size(); ++i)
    diff |= static_cast<unsigned char>(hash[i] ^ parsed->hash[i]);
  return diff == 0;
}

}  // namespace quenmar
