#include "database/client_library.hpp"

namespace quenmar {

std::string RecentSearch::find(const SearchPlaces& places) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    if (known_ && now - found_at_ < keep_) return found_;
  }
  // Searched out of the lock: a slow file system holds up only this caller.
  std::string found = search_(places);
  std::lock_guard lock(mutex_);
  known_ = true;
  found_at_ = now;
  found_ = found;
  return found;
}

}  // namespace quenmar
