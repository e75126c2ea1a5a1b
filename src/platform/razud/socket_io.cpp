#include "platform/razud/socket_io.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace platform::razud {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string where(const Address& a) { return a.host + ":" + std::to_string(a.port); }

}  // namespace platform::razud
