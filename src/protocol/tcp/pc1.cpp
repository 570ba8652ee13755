#include "protocol/tcp/pc1.hpp"

#include <memory>
#include <stdexcept>

#include "platform/text.hpp"
#include "protocol/tcp/wire_json.hpp"

namespace quenmar::tcp {

Pc1Key pc1_key(std::u16string_view units) {
  if (units.empty()) throw std::invalid_argument("Chave PC1 vazia");
  Pc1Key key;
  key.fill(0x20);
  for (std::size_t i = 0; i < key.size() && i < units.size(); ++i)
    key[i] = static_cast<std::uint8_t>(units[i] & 0xFF);
  return key;
}

Pc1Key pc1_key(std::string_view utf8) {
  return pc1_key(utf8_to_utf16(utf8));
}

namespace {

constexpr std::uint32_t kMul = 0x4E35;

}  // namespace

std::uint8_t Pc1Cipher::keystream() {
  // The cipher works on 16-bit words. Sums, products and XORs of the low 16
  // bits do not depend on the bits above, so these stay unmasked until the
  // end, which keeps the two chains of products short.
  std::uint32_t prev = 0, w = 0, si = si_, x1a2 = x1a2_;
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::uint32_t a = prev ^ words_[i] ^ fed_;
    const std::uint32_t new_si = 0x015A * a;
    // (x1a2 + i) * kMul + new_si + si, with the terms of x1a2 summed last.
    x1a2 = x1a2 * kMul + (i * kMul + new_si + si);
    si = new_si;
    prev = a * kMul + 1;
    w ^= prev ^ x1a2;
  }
  si_ = static_cast<std::uint16_t>(si);
  x1a2_ = static_cast<std::uint16_t>(x1a2);
  return static_cast<std::uint8_t>((w >> 8) ^ w);
}

namespace {

// A byte's eight rounds, rearranged for long messages. Within a byte, the
// chain through `prev` starts at 0 and reads only the key and the running
// XOR of the plaintext, which takes 256 values: what it gives for each is
// worked out once per key. What remains is the x1a2 chain, which is linear.
// With A = x1a2 * kMul + si as a byte starts (from the byte before), x1a2
// after round k is A * kMul^k plus a term of the table, and the next byte's
// A is A * kMul^8 plus another: the products of A are ready before the
// plaintext XOR picks the row, which keeps each byte's path short.
struct Rounds {
  std::uint16_t prev_xor;  // the eight prev values, XORed
  std::uint16_t next_a;    // the next byte's A, less A * kMul^8
  std::array<std::uint16_t, 8> x1a2;  // x1a2 after round k, less A * kMul^k
};

constexpr std::array<std::uint32_t, 9> kMulPowers = [] {
  std::array<std::uint32_t, 9> p{};
  std::uint32_t v = 1;
  for (auto& x : p) {
    x = v;
    v = (v * kMul) & 0xFFFF;
  }
  return p;
}();

}  // namespace

struct Pc1RoundTable {
  std::array<Rounds, 256> rounds;
};

namespace {

std::shared_ptr<const Pc1RoundTable> make_table(const Pc1Key& key) {
  auto made = std::make_shared<Pc1RoundTable>();
  for (std::uint32_t fed = 0; fed < 256; ++fed) {
    Rounds& r = made->rounds[fed];
    // The rounds as keystream() runs them, from A = 0 (x1a2 = 0, si = 0).
    std::uint32_t prev = 0, prev_xor = 0, x1a2 = 0, si = 0;
    for (std::uint32_t i = 0; i < 8; ++i) {
      const std::uint32_t word = (key[2 * i] ^ fed) << 8 | (key[2 * i + 1] ^ fed);
      const std::uint32_t a = prev ^ word;
      const std::uint32_t new_si = 0x015A * a;
      x1a2 = (x1a2 + i) * kMul + new_si + si;
      si = new_si;
      r.x1a2[i] = static_cast<std::uint16_t>(x1a2);
      prev = (a * kMul + 1) & 0xFFFF;
      prev_xor ^= prev;
    }
    r.prev_xor = static_cast<std::uint16_t>(prev_xor);
    r.next_a = static_cast<std::uint16_t>(x1a2 * kMul + si);
  }
  return made;
}

// A message this long pays for a table: one costs about what 256 bytes do.
constexpr std::size_t kTableFrom = 256;

template <bool Encrypt>
std::string pc1_run(const Pc1Key& key, const Pc1RoundTable* table, std::string_view in) {
  std::string out(in.size(), '\0');
  if (!table) {
    Pc1Cipher cipher(key);
    for (std::size_t i = 0; i < in.size(); ++i) {
      const auto b = static_cast<std::uint8_t>(in[i]);
      out[i] = static_cast<char>(Encrypt ? cipher.encrypt(b) : cipher.decrypt(b));
    }
    return out;
  }
  std::uint32_t a = 0, fed = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t products[9];
    for (std::size_t k = 0; k < 9; ++k) products[k] = a * kMulPowers[k];
    const Rounds& r = table->rounds[fed];
    std::uint32_t w = r.prev_xor;
    for (std::size_t k = 0; k < 8; ++k) w ^= products[k] + r.x1a2[k];
    a = products[8] + r.next_a;
    const auto b = static_cast<std::uint8_t>(in[i]);
    const auto c = static_cast<std::uint8_t>(b ^ (w >> 8) ^ w);
    out[i] = static_cast<char>(c);
    fed ^= Encrypt ? b : c;
  }
  return out;
}

}  // namespace

std::string pc1_encrypt(const Pc1Key& key, std::string_view plain) {
  return Pc1Channel(key).encrypt(plain);
}

std::string pc1_decrypt(const Pc1Key& key, std::string_view cipher_text) {
  return Pc1Channel(key).decrypt(cipher_text);
}

std::string Pc1Channel::encrypt(std::string_view plain) const {
  if (!table_ && plain.size() >= kTableFrom) table_ = make_table(key_);
  return pc1_run<true>(key_, table_.get(), plain);
}

std::string Pc1Channel::decrypt(std::string_view cipher) const {
  if (!table_ && cipher.size() >= kTableFrom) table_ = make_table(key_);
  return pc1_run<false>(key_, table_.get(), cipher);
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
