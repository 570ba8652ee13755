#pragma once
// A stored password that the server only verifies: a salted, iterated hash
// (PBKDF2-HMAC-SHA-256), never the password or a reversible form of it.
// Stored as "pbkdf2-sha256$ITERATIONS$SALT$HASH", salt and hash in
// lower-case hexadecimal.
#include <cstdint>
#include <string>
#include <string_view>

namespace quenmar {

// The iterations a new hash takes: a guess costs this many HMACs.
inline constexpr std::uint32_t kPasswordHashIterations = 100000;

// A new hash of `password` with 16 random bytes of salt.
std::string hash_password(std::string_view password,
                          std::uint32_t iterations = kPasswordHashIterations);

// The same with the salt given (tests).
std::string hash_password_with_salt(std::string_view password, std::string_view salt,
                                    std::uint32_t iterations);

// True when `password` is the one `stored` was made from; the hashes are
// compared in constant time. Throws std::invalid_argument for a stored text
// of another shape (or an iteration count outside 1..10000000).
bool verify_password(std::string_view password, std::string_view stored);

// Whether `stored` has the shape hash_password gives.
bool password_hash_shape(std::string_view stored);

}  // namespace quenmar
