// SHA-256, HMAC-SHA-256 and PBKDF2-HMAC-SHA-256 against published vectors:
// FIPS 180-4's examples, RFC 4231 (HMAC) and RFC 7914 section 11 (PBKDF2).
#include <gtest/gtest.h>

#include <string>

#include "platform/digest.hpp"
#include "support/hex.hpp"

namespace quenmar {
namespace {

// Views the digest's bytes as characters, since to_hex() takes text, for comparison with the
// published hex strings.
std::string hex(const Sha256Digest& d) {
  return test::to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// A message with its expected digest in hex. The name also becomes the last part of the test's
// name.
struct HashCase {
  const char* name;
  std::string message;
  const char* digest;
};

class Sha256Vectors : public ::testing::TestWithParam<HashCase> {};

// Hashes each message twice, in one call and through update(), and both must give the published
// digest.
TEST_P(Sha256Vectors, WholeAndInPieces) {
  const auto& c = GetParam();
  EXPECT_EQ(hex(sha256(c.message)), c.digest);
  // Fed in uneven pieces, across the 64-byte blocks.
  Sha256 pieces;
  // Piece sizes run 1, 2, 3 up to 97 and then start again at 1, so cuts fall at many places in a
  // block. substr() shortens the last piece, and the empty message goes to finish() without any
  // update().
  for (std::size_t at = 0, step = 1; at < c.message.size(); at += step, step = step % 97 + 1)
    pieces.update(std::string_view(c.message).substr(at, step));
  EXPECT_EQ(hex(pieces.finish()), c.digest);
}

// Padding adds one byte and an 8-byte length: 55 + 9 fills a 64-byte block exactly, 56 + 9 spills
// into a second one, and 64 bytes leave the padding a block of its own. The lambda names the
// tests, so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Digest, Sha256Vectors,
    ::testing::Values(
        HashCase{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        HashCase{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        HashCase{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // The padding's edges: the length fits in the block, just does not, a full block.
        HashCase{"pad_55", std::string(55, 'x'),
                 "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        HashCase{"pad_56", std::string(56, 'x'),
                 "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
        HashCase{"pad_64", std::string(64, 'x'),
                 "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
        HashCase{"million_a", std::string(1000000, 'a'),
                 "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A key and message with the expected code in hex.
struct HmacCase {
  const char* name;
  // Held as strings with a length, so a key can be built from repeated bytes that are not text.
  std::string key, message;
  const char* mac;
};

class HmacVectors : public ::testing::TestWithParam<HmacCase> {};

TEST_P(HmacVectors, Rfc4231) {
  const auto& c = GetParam();
  EXPECT_EQ(hex(hmac_sha256(c.key, c.message)), c.mac);
}

// SHA-256 works on 64-byte blocks. The keys of 20 and 4 bytes are shorter than one and get filled
// with zeros, while the one of 131 is longer.
INSTANTIATE_TEST_SUITE_P(
    Digest, HmacVectors,
    ::testing::Values(HmacCase{"case1", std::string(20, '\x0b'), "Hi There",
                               "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
                      HmacCase{"case2", "Jefe", "what do ya want for nothing?",
                               "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
                      // A key longer than the block is hashed first.
                      HmacCase{"case6", std::string(131, '\xaa'),
                               "Test Using Larger Than Block-Size Key - Hash Key First",
                               "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"}),
    [](const auto& info) { return std::string(info.param.name); });

// Inputs for one derivation and the longest key expected from them.
struct Pbkdf2Case {
  const char* name;
  const char* password;
  const char* salt;
  std::uint32_t iterations;
  const char* key;  // 64 bytes: two blocks of the PRF
};

class Pbkdf2Vectors : public ::testing::TestWithParam<Pbkdf2Case> {};

// Derives 64 bytes, which takes two 32-byte outputs and so checks the block counter too.
TEST_P(Pbkdf2Vectors, Rfc7914) {
  const auto& c = GetParam();
  EXPECT_EQ(test::to_hex(pbkdf2_hmac_sha256(c.password, c.salt, c.iterations, 64)), c.key);
  // A shorter key is the first bytes of the longer one.
  EXPECT_EQ(test::to_hex(pbkdf2_hmac_sha256(c.password, c.salt, c.iterations, 20)),
            std::string(c.key).substr(0, 40));
}

// One iteration tests the first round alone, and 80000 tests the chaining of rounds. Each key is
// written as two joined literals of 64 digits, one for each 32-byte block.
INSTANTIATE_TEST_SUITE_P(
    Digest, Pbkdf2Vectors,
    ::testing::Values(
        Pbkdf2Case{"one_iteration", "passwd", "salt", 1,
                   "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                   "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        Pbkdf2Case{"80000_iterations", "Password", "NaCl", 80000,
                   "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                   "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenmar
