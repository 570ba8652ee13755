/*
 * Derives a 16-byte key from text and runs a byte-wise stream cipher over whole messages. Each
 * keystream byte depends on the key register and on two 16-bit words carried from byte to byte,
 * and the plaintext byte is then XORed into the register. Both ends therefore stay in step only if
 * they start fresh and process the same bytes in order, which is why each message gets its own
 * cipher.
 */
#include "server/tcp/pc1.hpp"

#include <stdexcept>

#include "platform/text.hpp"
#include "server/tcp/wire_json.hpp"

namespace quenmar::tcp {

Pc1Key pc1_key(std::u16string_view units) {
  if (units.empty()) throw std::invalid_argument("Chave PC1 vazia");
  Pc1Key key;
  key.fill(0x20);
  // "AB" gives 0x41, 0x42 and fourteen blanks; units past the sixteenth are ignored.
  for (std::size_t i = 0; i < key.size() && i < units.size(); ++i)
    key[i] = static_cast<std::uint8_t>(units[i] & 0xFF);
  return key;
}

Pc1Key pc1_key(std::string_view utf8) {
  return pc1_key(utf8_to_utf16(utf8));
}

std::uint8_t Pc1Cipher::keystream() {
  std::uint32_t prev = 0, w = 0;
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::uint32_t a = (prev ^ ((std::uint32_t{key_[2 * i]} << 8) | key_[2 * i + 1])) & 0xFFFF;
    const std::uint32_t t = ((x1a2_ + i) * 0x4E35) & 0xFFFF;
    const std::uint32_t new_si = (0x015A * a) & 0xFFFF;
    // Takes si_ from the round before, so it must be computed before si_ is replaced below.
    const std::uint32_t new_x1a2 = (new_si + t + si_) & 0xFFFF;
    const std::uint32_t new_a = (a * 0x4E35 + 1) & 0xFFFF;
    si_ = static_cast<std::uint16_t>(new_si);
    x1a2_ = static_cast<std::uint16_t>(new_x1a2);
    prev = new_a;
    w ^= new_a ^ new_x1a2;
  }
  // Folds the 16-bit mix into one byte: 0x1234 gives 0x12 ^ 0x34 = 0x26.
  return static_cast<std::uint8_t>((w >> 8) ^ (w & 0xFF));
}

std::string pc1_encrypt(const Pc1Key& key, std::string_view plain) {
  Pc1Cipher cipher(key);
  std::string out(plain.size(), '\0');
  for (std::size_t i = 0; i < plain.size(); ++i)
    out[i] = static_cast<char>(cipher.encrypt(static_cast<std::uint8_t>(plain[i])));
  return out;
}

std::string pc1_decrypt(const Pc1Key& key, std::string_view cipher_text) {
  Pc1Cipher cipher(key);
  std::string out(cipher_text.size(), '\0');
  for (std::size_t i = 0; i < cipher_text.size(); ++i)
    out[i] = static_cast<char>(cipher.decrypt(static_cast<std::uint8_t>(cipher_text[i])));
  return out;
}

std::string pc1_code(const Pc1Key& key) {
  Pc1Cipher cipher(key);
  std::string out;
  out.reserve(512);
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint8_t c = cipher.encrypt(static_cast<std::uint8_t>(b));
    out += upper_hex_digit(c >> 4);
    out += upper_hex_digit(c);
  }
  return out;
}

bool pc1_code_matches(const Pc1Key& key, std::string_view code) {
  // Keeps the index reads below in range, up to 511.
  if (code.size() != 512) return false;
  Pc1Cipher cipher(key);
  for (unsigned b = 0; b < 256; ++b) {
    const int hi = hex_digit_value(code[2 * b]), lo = hex_digit_value(code[2 * b + 1]);
    if (hi < 0 || lo < 0) return false;
    if (cipher.decrypt(static_cast<std::uint8_t>(hi << 4 | lo)) != b) return false;
  }
  return true;
}

}  // namespace quenmar::tcp
