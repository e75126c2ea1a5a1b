#include "platform/razud/link_acks.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

// The system's own form of the link's figures (the C library's lacks the
// count of bytes acknowledged); no other header of this file names them.
#include <linux/tcp.h>

#include <cstddef>

namespace platform::razud {

std::int64_t acknowledged_bytes(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return -1;
  return static_cast<std::int64_t>(info.tcpi_bytes_acked);
}

}  // namespace platform::razud
