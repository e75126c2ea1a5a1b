// What the two halves of TcpServer share: admitting links (tcp_server.cpp)
// and serving one (tcp_link.cpp). Internal to the razud library.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/razud/socket_io.hpp"

namespace platform::razud::tcp_detail {

using Clock = std::chrono::steady_clock;

// Link::waiting_since while the link is at work (reading a request line that
// came, answering it, sending an answer that the client takes), and once the
// acceptor took it to make room.
inline constexpr std::int64_t kAtWork = 0;
inline constexpr std::int64_t kClosedToMakeRoom = -1;

inline std::int64_t ticks(Clock::time_point t) { return std::max<std::int64_t>(1, t.time_since_epoch().count()); }

inline double seconds_since(std::int64_t since) {
  return std::chrono::duration<double>(Clock::now().time_since_epoch() - Clock::duration(since)).count();
}

// The method a request line names at its start, if that much of it can be
// read: a plain name, nothing that would need escapes to show.
std::string method_of(std::string_view head);

inline std::string seconds_of(std::chrono::milliseconds d) {
  return seconds_text(static_cast<double>(d.count()) / 1000);
}

}  // namespace platform::razud::tcp_detail
