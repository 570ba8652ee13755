#include "protocol/http/rest_sessions.hpp"

#include <cstdio>

namespace quenmar::rest {

bool session_id_shape(std::string_view id) {
  int parts = 0;
  std::size_t digits = 0;
  for (const char c : id) {
    if (c >= '0' && c <= '9') {
      if (++digits > 6) return false;
    } else if (c == '.' && digits > 0 && parts < 2) {
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 2 && digits > 0;
}

Sessions::Sessions(std::function<Instance()> make_instance, std::chrono::milliseconds idle,
                   std::size_t max_sessions)
    : idle_(idle),
      max_(max_sessions),
      make_instance_(std::move(make_instance)),
      random_(std::random_device{}()) {}

namespace {

// An id of session_id_shape() as a number: each part's digits, leading zeros
// and all, numbered below 1,111,110 (the strings of one to six digits), three
// such numbers in 63 bits. One id, one number.
std::uint64_t session_key(std::string_view id) {
  std::uint64_t key = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    std::uint64_t value = 0, first_of_length = 0, power = 1;
    for (; pos < id.size() && id[pos] != '.'; ++pos) {
      value = value * 10 + static_cast<std::uint64_t>(id[pos] - '0');
      first_of_length += power *= 10;
    }
    ++pos;
    // The strings shorter than this part come first: 10 + 100 + ... of them.
    key = key << 21 | (first_of_length - power + value);
  }
  return key;
}

}  // namespace

Sessions::Instance Sessions::drop_oldest() {
  Instance instance = std::move(lru_.back().instance);
  index_.erase(session_key(lru_.back().id));
  lru_.pop_back();
  return instance;
}

void Sessions::sweep(Clock::time_point now) {
  while (!lru_.empty() && now - lru_.back().last_used > idle_) drop_oldest();
}

std::optional<std::pair<std::string, Sessions::Instance>> Sessions::touch(const std::string& id) {
  // Instances that end are released after the lock.
  Instance dropped;
  std::lock_guard lock(mutex_);
  const auto t = now();
  sweep(t);
  if (!id.empty()) {
    // Only ids of this shape are ever in the table.
    if (!session_id_shape(id)) return std::nullopt;
    const auto it = index_.find(session_key(id));
    if (it != index_.end()) {
      it->second->last_used = t;
      lru_.splice(lru_.begin(), lru_, it->second);
      return std::make_pair(id, it->second->instance);
    }
  }
  // Made first: if making it fails, the table is as it was.
  Instance instance = make_instance_ ? make_instance_() : nullptr;
  // Full: the least recently used session makes room.
  if (lru_.size() >= max_) dropped = drop_oldest();
  lru_.push_front(Session{id, t, std::move(instance)});
  Session& session = lru_.front();
  if (id.empty()) {
    std::uniform_int_distribution<int> part(0, 999999);
    do {
      char buf[24];
      const int n = std::snprintf(buf, sizeof buf, "%d.%d.%d", part(random_), part(random_),
                                  part(random_));
      session.id.assign(buf, static_cast<std::size_t>(n));
    } while (!index_.try_emplace(session_key(session.id), lru_.begin()).second);
  } else {
    index_.try_emplace(session_key(session.id), lru_.begin());  // not there: looked up above
  }
  return std::make_pair(session.id, session.instance);
}

void Sessions::close(const std::string& id) {
  Instance closed;
  if (!session_id_shape(id)) return;
  std::lock_guard lock(mutex_);
  const auto it = index_.find(session_key(id));
  if (it == index_.end()) return;
  closed = std::move(it->second->instance);
  lru_.erase(it->second);
  index_.erase(it);
}

void Sessions::clear() {
  Lru all;
  std::lock_guard lock(mutex_);
  index_.clear();
  all.swap(lru_);
}

std::size_t Sessions::size() {
  std::lock_guard lock(mutex_);
  return lru_.size();
}

std::string Sessions::pragma(const std::string& id) const {
  return "dssession=" + id + ",dssessionexpires=" + std::to_string(idle_.count());
}

}  // namespace quenmar::rest
