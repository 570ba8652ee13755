/*
 * Creates a randomly named folder under the system's temporary directory for one object to own,
 * and deletes it with its contents when that object goes away.
 */
#include "support/temp_dir.hpp"

#include <random>
#include <stdexcept>

#include "platform/paths.hpp"

namespace quenmar::test {

TempDir::TempDir() {
  // A fresh folder of our own, readable by its owner only.
  std::random_device seed;
  std::mt19937_64 gen(seed());
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = base / ("quenmar-test-" + std::to_string(gen() % 100000000000ULL));
    std::error_code ec;
    // create_directory returns false when the name already exists, so a folder that was there
    // before is not adopted; the loop draws another number instead.
    if (std::filesystem::create_directory(candidate, ec)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

std::string TempDir::folder() const {
  return with_trailing_separator(path_.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quenmar::test
