// The PC1 cipher against every known-answer vector, and the key rules.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "protocol/tcp/pc1.hpp"
#include "support/hex.hpp"

using namespace quenmar::tcp;
using quenmar::test::from_hex;
using quenmar::test::to_hex;

namespace {

struct Vector {
  std::string label;
  std::map<std::string, std::string> fields;
};

// A line starting with '[' opens a vector and the "name: value" lines after it fill that vector's
// fields; lines before the first header are dropped. A file that cannot be opened gives an empty
// list, not an error.
std::vector<Vector> load_vectors() {
  std::ifstream in(QUENMAR_FIXTURES_DIR "/tcp/pc1_vectors.txt");
  std::vector<Vector> vectors;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      vectors.push_back({line, {}});
      continue;
    }
    // The split is at the first ": ", so a value may hold the same two characters again.
    const auto colon = line.find(": ");
    if (colon != std::string::npos && !vectors.empty())
      vectors.back().fields[line.substr(0, colon)] = line.substr(colon + 2);
    else if (!vectors.empty() && line.back() == ':')  // "plaintext_hex:" with nothing after
      vectors.back().fields[line.substr(0, line.size() - 1)] = "";
  }
  return vectors;
}

}  // namespace

TEST(Pc1Vectors, EveryVectorEncryptsAndDecrypts) {
  const auto vectors = load_vectors();
  // Without this count a missing or shortened fixture file would leave the loop with little or
  // nothing to check, and the test would still pass.
  ASSERT_EQ(vectors.size(), 27u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.label + " " + v.fields.at("plaintext_desc"));
    const std::string key_text = v.fields.at("key_ascii");
    const Pc1Key key = pc1_key(std::string_view(key_text));
    EXPECT_EQ(to_hex({reinterpret_cast<const char*>(key.data()), key.size()}),
              v.fields.at("key_hex"));
    const std::string plain = from_hex(v.fields.at("plaintext_hex"));
    const std::string cipher = from_hex(v.fields.at("ciphertext_hex"));
    ASSERT_EQ(plain.size(), std::stoul(v.fields.at("plaintext_len")));
    const std::string& desc = v.fields.at("plaintext_desc");
    std::string got;
    if (desc.find("RESTARTED") != std::string::npos) {
      // Two one-byte messages, each with a fresh cipher (as every frame is).
      got = pc1_encrypt(key, plain.substr(0, 1)) + pc1_encrypt(key, plain.substr(1));
    } else {
      got = pc1_encrypt(key, plain);
      EXPECT_EQ(pc1_decrypt(key, cipher), plain);
    }
    EXPECT_EQ(to_hex(got), v.fields.at("ciphertext_hex"));
    // The CODE of a key is this vector's ciphertext written as upper-case hex, so the same field
    // serves to check both the making and the matching of a CODE.
    if (desc.find("handshake CODE") != std::string::npos) {
      std::string upper = v.fields.at("ciphertext_hex");
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(pc1_code(key), upper);
      EXPECT_TRUE(pc1_code_matches(key, upper));
      EXPECT_TRUE(pc1_code_matches(key, v.fields.at("ciphertext_hex")));  // either case
    }
  }
}

// A key is made 16 bytes long: "abc" is filled up with blanks, which is why k[2] below is 20 after
// the two bytes of "ç€", and "XYZ" falls off the longer one.
TEST(Pc1Key, ShortKeysArePaddedLongOnesCutEmptyRefused) {
  EXPECT_EQ(pc1_key(std::string_view("abc")), pc1_key(std::string_view("abc             ")));
  EXPECT_EQ(pc1_key(std::string_view("0123456789abcdefXYZ")),
            pc1_key(std::string_view("0123456789abcdef")));
  EXPECT_THROW(pc1_key(std::string_view("")), std::invalid_argument);
  // The low byte of each UTF-16 unit: 'ç' (U+00E7) is E7, '€' (U+20AC) is AC.
  const Pc1Key k = pc1_key(std::string_view("ç€"));
  EXPECT_EQ(k[0], 0xE7);
  EXPECT_EQ(k[1], 0xAC);
  EXPECT_EQ(k[2], 0x20);
}

TEST(Pc1Key, CodeOfAnotherKeyDoesNotMatch) {
  const Pc1Key server = pc1_key(std::string_view("0123456789abcdef"));
  const Pc1Key client = pc1_key(std::string_view("ABCDEFGHIJKLMNOP"));
  EXPECT_FALSE(pc1_code_matches(client, pc1_code(server)));
  // Dropping two hex digits takes away the first encrypted byte, so the right key with a shortened
  // CODE must fail too.
  EXPECT_FALSE(pc1_code_matches(server, pc1_code(server).substr(2)));
  std::string broken = pc1_code(server);
  // 'G' is no hex digit; the length stays right, so this reaches the refusal by another way than
  // the shortened CODE above.
  broken[100] = 'G';
  EXPECT_FALSE(pc1_code_matches(server, broken));
}

TEST(Pc1Cipher, EveryWayThroughTheRoundsGivesTheSameBytes) {
  // A channel works the rounds out once its first long message comes; short
  // and long messages before and after must give the very bytes of the
  // byte-at-a-time cipher, for any key.
  std::mt19937 random(7);
  std::string data(4096, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  for (const std::string text : {"Bench0123456789x", "a", "\xC3\xA7have longa demais para 16"}) {
    SCOPED_TRACE(text);
    const Pc1Key key = pc1_key(std::string_view(text));
    // One channel serves every size in the loop, in the order written: the 7-byte message comes
    // last so that a short one is also tried after the long ones.
    const Pc1Channel channel(key);
    for (const std::size_t size : {1u, 255u, 256u, 4096u, 7u}) {
      // The start moves with the size, 8 for 255 bytes and 9 for 256, so the messages are not all
      // prefixes of one another.
      const std::string plain = data.substr(size % 13, size);
      // The cipher carries its state from byte to byte, so each message needs a new one, as each
      // channel call starts afresh.
      Pc1Cipher one_by_one(key);
      std::string expected;
      for (const char c : plain)
        expected += static_cast<char>(one_by_one.encrypt(static_cast<std::uint8_t>(c)));
      EXPECT_EQ(channel.encrypt(plain), expected) << size;
      EXPECT_EQ(pc1_encrypt(key, plain), expected) << size;
      EXPECT_EQ(channel.decrypt(expected), plain) << size;
      EXPECT_EQ(pc1_decrypt(key, expected), plain) << size;
    }
  }
}
