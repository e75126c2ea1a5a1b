#include "platform/mcp/sessions.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>
#include <vector>

namespace platform::mcp {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(buf.data() + got, bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No getrandom: the library's device-backed generator.
      std::random_device dev;
      for (; got < bytes; ++got) buf[got] = static_cast<unsigned char>(dev());
    }
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buf) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string Sessions::create(std::string protocol_version) {
  std::string id = random_hex(16);
  std::lock_guard lock(mu_);
  sessions_[id] = Session{std::move(protocol_version)};
  return id;
}

std::optional<Sessions::Session> Sessions::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

bool Sessions::erase(const std::string& id) {
  std::lock_guard lock(mu_);
  return sessions_.erase(id) > 0;
}

std::size_t Sessions::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace platform::mcp
