// The room that a TcpServer's links take for the requests they read: each
// byte read counted twice (its text, and as much again for its parsed form)
// and what building the parsed form takes beyond that, until its request
// is served, all links together within max_unserved (tcp_server.hpp).
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

#include "platform/razud/socket_io.hpp"
#include "platform/razud/tcp_server.hpp"
#include "platform/razud/tcp_server_detail.hpp"

namespace platform::razud {

using tcp_detail::Clock;
using tcp_detail::ticks;

namespace {

// How often a read that waits for room looks whether its link was reset.
constexpr std::chrono::milliseconds kLookForReset{200};

// A large request line holds this much counted, or more: it may wait.
constexpr std::size_t kLarge = 2 * Session::kRoomFrom;

}  // namespace

std::size_t TcpServer::unserved_bytes() {
  const std::lock_guard lock(mu_);
  return unserved_;
}

std::size_t TcpServer::reads_waiting_for_room() {
  const std::lock_guard lock(mu_);
  return reads_waiting_;
}

std::size_t TcpServer::most_unserved_bytes(bool anew) {
  const std::lock_guard lock(mu_);
  return anew ? std::exchange(most_unserved_, unserved_) : most_unserved_;
}

void TcpServer::count_read(Link& link, std::size_t counted) {
  const std::lock_guard lock(mu_);
  if (link.unserved == 0) link.unserved_since = ticks(Clock::now());
  link.unserved += counted;
  unserved_ += counted;
  most_unserved_ = std::max(most_unserved_, unserved_);
}

TcpServer::Room TcpServer::room_to_read(Link& link, std::size_t counted) {
  const std::size_t more = counted;
  std::unique_lock lock(mu_);
  if (link.unserved == 0) link.unserved_since = ticks(Clock::now());
  // Whether another large request began before this link's.
  const auto after_another = [&] {
    for (const Link& l : links_) {
      if (&l == &link || l.unserved < kLarge) continue;
      if (l.unserved_since < link.unserved_since || (l.unserved_since == link.unserved_since && &l < &link)) {
        return true;
      }
    }
    return false;
  };
  // The wait counts from its start: room given back that does not let
  // this read on (a small request served beside it) does not lengthen it.
  const auto until = Clock::now() + room_wait;
  bool waited = false;
  const auto wait_ends = [&](Room r) {
    if (waited) --reads_waiting_;
    return r;
  };
  while (link.unserved + more >= kLarge && unserved_ + more > max_unserved && after_another()) {
    if (stopping_ || link.shut) return wait_ends(Room::ended);
    if (link_reset(link.fd)) {
      link.ended = true;
      return wait_ends(Room::ended);
    }
    const auto now = Clock::now();
    if (now >= until) return wait_ends(Room::refused);
    if (!std::exchange(waited, true)) ++reads_waiting_;
    room_given_.wait_until(lock, std::min(until, now + kLookForReset));
  }
  if (waited) --reads_waiting_;
  link.unserved += more;
  unserved_ += more;
  most_unserved_ = std::max(most_unserved_, unserved_);
  return Room::taken;
}

void TcpServer::served(Link& link, std::size_t counted) {
  {
    const std::lock_guard lock(mu_);
    counted = std::min(link.unserved, counted);
    if (counted == 0) return;
    link.unserved -= counted;
    unserved_ -= counted;
    // What it holds still is the start of a request that begins now.
    link.unserved_since = link.unserved == 0 ? 0 : ticks(Clock::now());
  }
  room_given_.notify_all();
}

}  // namespace platform::razud
