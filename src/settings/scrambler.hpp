#pragma once
// The scrambler of servidor.cfg's first four lines and of the stored MySQL
// login. Works on Windows-1252 byte strings.
#include <string>
#include <string_view>

namespace quenmar {

// Each byte moves by key x step (mod 256). With step 15 and keys 1 to 9 the
// largest move is 135, so a printable ASCII byte (0x20..0x7E) never lands on
// LF, CR or 26, which would break the line or end the file's data.
inline constexpr int kScramblerStep = 15;
inline constexpr int kScramblerFirstKey = 1;
inline constexpr int kScramblerLastKey = 9;

// True when scrambling `bytes` with `key` gives no LF, CR or 26 byte.
bool scrambles_cleanly(std::string_view bytes, int key);

// The key digit followed by each byte moved by key x step. The key is drawn at
// random among the keys that keep the line clear of LF, CR and 26; throws
// std::invalid_argument when no key does.
std::string embaralha(std::string_view bytes);

// The inverse: the first byte is the key digit (a non-digit counts as 0), the
// rest moves back. Empty and one-byte inputs give the empty string.
std::string desembaralha(std::string_view bytes);

}  // namespace quenmar
