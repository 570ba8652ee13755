/*
 * Computes SHA-256 over input fed in pieces, and builds HMAC and PBKDF2 on top of it. update cuts
 * the input into 64-byte blocks for block, which folds each one into state_, and finish pads the
 * rest and writes the state out. HmacKey keeps two hashes that have already taken in the key, and
 * mac works on copies of them, so PBKDF2 pays for the key only once.
 */
#include "platform/digest.hpp"

#include <cstring>
#include <stdexcept>

namespace quenmar {
namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `n` must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// Borrows the digest's bytes, so `d` must outlive the view.
std::string_view view(const Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::block(const unsigned char* p) {
  std::uint32_t w[64];
  // Words are read high byte first whatever the machine's byte order: 01 02 03 04 gives
  // 0x01020304.
  for (int i = 0; i < 16; ++i)
    w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 |
           std::uint32_t{p[4 * i + 2]} << 8 | std::uint32_t{p[4 * i + 3]};
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // These are copies: state_ keeps its old value until the sums after the rounds.
  auto [a, b, c, d, e, f, g, h] = state_;
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 =
        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const std::uint32_t t2 =
        (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from h down to a so that each variable takes its neighbour's old value; t1
    // and t2 were computed before any of them changed.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const std::uint32_t add[8] = {a, b, c, d, e, f, g, h};
  for (int i = 0; i < 8; ++i) state_[i] += add[i];
}

void Sha256::update(std::string_view bytes) {
  length_ += bytes.size();
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // Between calls buffered_ stays below 64. With 10 bytes waiting and 150 arriving, 54 complete
  // the first block, 64 go straight from the input and 32 are left in buffer_.
  if (buffered_ > 0) {
    const std::size_t take = std::min(n, 64 - buffered_);
    std::memcpy(buffer_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < 64) return;
    block(buffer_.data());
    buffered_ = 0;
  }
  for (; n >= 64; p += 64, n -= 64) block(p);
  std::memcpy(buffer_.data(), p, n);
  buffered_ = n;
}

Sha256Digest Sha256::finish() {
  // Taken before the padding goes through update, which adds to length_. The padding also changes
  // the state, so an object gives one digest.
  const std::uint64_t bits = length_ * 8;
  // 0x80, zeros up to 56 bytes into a block, then the length in bits.
  unsigned char pad[72] = {0x80};
  // With 3 bytes buffered, 53 bytes and the 8 of the length fill one block; with 60, the length no
  // longer fits and 60 + 8 bytes complete a second one. The longest case, 56 buffered, needs 64 +
  // 8 = 72, the size of `pad`.
  const std::size_t zeros = (buffered_ < 56 ? 56 : 120) - buffered_;
  for (int i = 0; i < 8; ++i) pad[zeros + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  update(std::string_view(reinterpret_cast<const char*>(pad), zeros + 8));
  Sha256Digest out;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j)
      out[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

namespace {

// The inner and outer hashes keyed once, for the many messages PBKDF2 runs.
struct HmacKey {
  Sha256 inner, outer;
  explicit HmacKey(std::string_view key) {
    unsigned char block[64] = {};
    // A key over one block is replaced by its 32-byte digest; a shorter one keeps the zeros after
    // it.
    if (key.size() > 64) {
      const Sha256Digest d = sha256(key);
      std::memcpy(block, d.data(), d.size());
    } else {
      std::memcpy(block, key.data(), key.size());
    }
    unsigned char ipad[64], opad[64];
    for (int i = 0; i < 64; ++i) {
      ipad[i] = block[i] ^ 0x36;
      opad[i] = block[i] ^ 0x5c;
    }
    // Exactly one block each, so nothing stays buffered and the key's whole effect is in the
    // state.
    inner.update(std::string_view(reinterpret_cast<const char*>(ipad), 64));
    outer.update(std::string_view(reinterpret_cast<const char*>(opad), 64));
  }
  Sha256Digest mac(std::string_view message) const {
    Sha256 i = inner;
    i.update(message);
    const Sha256Digest d = i.finish();
    Sha256 o = outer;
    o.update(view(d));
    return o.finish();
  }
};

}  // namespace

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  return HmacKey(key).mac(message);
}

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt,
                               std::uint32_t iterations, std::size_t length) {
  if (iterations == 0) throw std::invalid_argument("PBKDF2: número de iterações nulo");
  const HmacKey key(password);
  std::string out;
  out.reserve(length);
  std::string first(salt);
  first.append(4, '\0');
  // Each turn yields 32 bytes: for a length of 40, index 1 gives 32 and index 2 the last 8. The
  // index follows the salt, high byte first.
  for (std::uint32_t index = 1; out.size() < length; ++index) {
    for (int i = 0; i < 4; ++i) first[salt.size() + i] = static_cast<char>(index >> (24 - 8 * i));
    Sha256Digest u = key.mac(first);
    Sha256Digest t = u;
    // The first round is already in `t`, so one iteration skips this loop.
    for (std::uint32_t n = 1; n < iterations; ++n) {
      u = key.mac(view(u));
      for (std::size_t i = 0; i < t.size(); ++i) t[i] ^= u[i];
    }
    out.append(view(t).substr(0, std::min(t.size(), length - out.size())));
  }
  return out;
}

}  // namespace quenmar
