/*
 * Shifts each byte of a value by a multiple of a random key and puts the key in front as a digit,
 * so decoding needs nothing but the line itself. Encoding first tries every key and draws only
 * among those whose output cannot break a line-based file.
 */
#include "settings/scrambler.hpp"

#include <random>
#include <stdexcept>
#include <vector>

namespace quenmar {

namespace {

char shift(char byte, int by) {
  return static_cast<char>((static_cast<unsigned char>(byte) + by) & 0xFF);
}

}  // namespace

bool scrambles_cleanly(std::string_view bytes, int key) {
  for (const char b : bytes) {
    // Byte 224 with key 3 gives 224 + 45 = 269, which wraps to 13, a CR, so key 3 is ruled out.
    const char out = shift(b, key * kScramblerStep);
    if (out == '\n' || out == '\r' || out == '\x1A') return false;
  }
  return true;
}

std::string embaralha(std::string_view bytes) {
  std::vector<int> keys;
  for (int k = kScramblerFirstKey; k <= kScramblerLastKey; ++k)
    if (scrambles_cleanly(bytes, k)) keys.push_back(k);
  if (keys.empty())
    throw std::invalid_argument(
        "Valor não pode ser gravado: com qualquer chave do embaralhador ele geraria uma quebra "
        "de linha ou um fim de arquivo. Altere os caracteres acentuados ou especiais do valor.");
  // A fresh seed on every call, so one value gives different lines.
  std::random_device seed;
  std::mt19937 gen(seed());
  const int key = keys[std::uniform_int_distribution<std::size_t>(0, keys.size() - 1)(gen)];
  std::string out;
  out.reserve(bytes.size() + 1);
  out += static_cast<char>('0' + key);
  for (const char b : bytes) out += shift(b, key * kScramblerStep);
  return out;
}

std::string desembaralha(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int key = (bytes[0] >= '0' && bytes[0] <= '9') ? bytes[0] - '0' : 0;
  std::string out;
  out.reserve(bytes.size() - 1);
  // Adding 256 minus the shift undoes it modulo 256: "A" (65) under key 3 is stored as 110, and
  // 110 + 211 = 321 wraps back to 65. Key 0 leaves bytes unchanged.
  for (const char b : bytes.substr(1)) out += shift(b, 256 - (key * kScramblerStep) % 256);
  return out;
}

}  // namespace quenmar
