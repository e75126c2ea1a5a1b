// Sessions of the HTTP transport: made by initialize, named by a random
// Mcp-Session-Id, ended by DELETE.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform::mcp {

// `bytes` cryptographically random bytes as lower-case hex text.
std::string random_hex(std::size_t bytes);

class Sessions {
 public:
  struct Session {
    std::string protocol_version;
  };

  // A new session with a fresh 128-bit id; returns the id.
  std::string create(std::string protocol_version);
  std::optional<Session> find(const std::string& id) const;
  // Returns whether the session existed.
  bool erase(const std::string& id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;
};

}  // namespace platform::mcp
