/*
 * Compares the whole mode with 0600, so one extra or missing permission bit gives false.
 */
#include <filesystem>

#include "support/owner_only.hpp"

namespace quenmar::test {

bool owner_only(const std::string& path) {
  return std::filesystem::status(path).permissions() ==
         (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace quenmar::test
