/*
 * Keeps live sessions keyed by random hex ids, each with its protocol version and last-use time,
 * under a shared mutex. find takes only the shared lock to refresh last_used, which is atomic so
 * concurrent finds may store it. It takes the exclusive lock only to drop a session found expired.
 * create also sweeps out every expired session at intervals bounded by the idle limit.
 */
#include "platform/mcp/sessions.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>
#include <vector>

namespace platform::mcp {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    // Short reads continue where they stopped, and EINTR retries.
    ssize_t n = getrandom(buf.data() + got, bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No getrandom: the library's device-backed generator.
      std::random_device dev;
      // The rest of the buffer comes from std::random_device.
      for (; got < bytes; ++got) buf[got] = static_cast<unsigned char>(dev());
    }
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buf) {
    // High nibble first in lowercase hex, so 16 bytes give 32 characters.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Sessions::Sessions(Clock::duration idle_limit) : idle_limit_(idle_limit) {}

void Sessions::set_idle_limit(Clock::duration limit) {
  std::unique_lock lock(mu_);
  idle_limit_ = limit;
}

std::string Sessions::create(std::string protocol_version) {
  std::string id = random_hex(16);
  const auto t = now();
  std::unique_lock lock(mu_);
  // Expired sessions go now and then, so that a flood of initialize calls
  // cannot hold memory for longer than the idle limit.
  if (t >= next_sweep_) {
    std::erase_if(sessions_, [&](const auto& kv) { return expired(kv.second, t); });
    // Next sweep after a quarter of the idle limit plus 1 ms, at most a minute: an hour gives 1
    // min, 100 ms gives 26 ms.
    next_sweep_ = t + std::min<Clock::duration>(idle_limit_ / 4 + std::chrono::milliseconds(1), std::chrono::minutes(1));
  }
  // A colliding id is erased first, because try_emplace would keep the old entry.
  sessions_.erase(id);
  sessions_.try_emplace(id, std::move(protocol_version), t);
  return id;
}

std::optional<Sessions::Session> Sessions::find(const std::string& id) {
  const auto t = now();
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    if (!expired(it->second, t)) {
      it->second.last_used.store(t.time_since_epoch().count());
      return Session{it->second.protocol_version, t};
    }
  }
  // Between the locks another thread may have erased or refreshed the entry, so it is checked
  // again before erasing.
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end() && expired(it->second, t)) sessions_.erase(it);
  return std::nullopt;
}

bool Sessions::erase(const std::string& id) {
  const auto t = now();
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  // True only for a live session; an expired one is removed too but reported as false.
  const bool live = !expired(it->second, t);
  sessions_.erase(it);
  return live;
}

std::size_t Sessions::size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

std::size_t Sessions::expire() {
  const auto t = now();
  std::unique_lock lock(mu_);
  return std::erase_if(sessions_, [&](const auto& kv) { return expired(kv.second, t); });
}

}  // namespace platform::mcp
