// Sessions of the HTTP transport: made by initialize, named by a random
// Mcp-Session-Id, ended by DELETE or by staying unused longer than the idle
// limit (an expired session is unknown: its client gets 404 and initializes
// again). Every use renews a session.
#pragma once

#include <chrono>
#include <functional>
#include <atomic>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace platform::mcp {

// `bytes` cryptographically random bytes as lower-case hex text.
std::string random_hex(std::size_t bytes);

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;

  struct Session {
    std::string protocol_version;
    Clock::time_point last_used;
  };

  explicit Sessions(Clock::duration idle_limit = std::chrono::hours(1));

  // A new session with a fresh 128-bit id; returns the id.
  std::string create(std::string protocol_version);
  // The session, renewed; nothing when unknown, ended or expired.
  std::optional<Session> find(const std::string& id);
  // Returns whether the session existed (and had not expired).
  bool erase(const std::string& id);
  // Sessions held now, expired ones not yet removed included.
  std::size_t size() const;
  // Removes every expired session; returns how many.
  std::size_t expire();

  void set_idle_limit(Clock::duration limit);
  // For tests: the time source (steady clock by default).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  struct Entry {
    Entry(std::string v, Clock::time_point t) : protocol_version(std::move(v)), last_used(t.time_since_epoch().count()) {}
    std::string protocol_version;
    std::atomic<Clock::rep> last_used;  // renewed under the shared lock
  };
  bool expired(const Entry& e, Clock::time_point t) const {
    return t - Clock::time_point(Clock::duration(e.last_used.load())) > idle_limit_;
  }

  // Looking up takes the lock shared; making, ending and expiring take it whole.
  mutable std::shared_mutex mu_;
  Clock::duration idle_limit_;
  Clock::time_point next_sweep_{};
  std::unordered_map<std::string, Entry> sessions_;
};

}  // namespace platform::mcp
