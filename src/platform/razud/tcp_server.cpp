#include "platform/razud/tcp_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "base/heap.hpp"
#include "base/json_scan.hpp"
#include "base/text.hpp"
#include "platform/razud/invariant.hpp"
#include "platform/razud/link_acks.hpp"
#include "platform/razud/socket_io.hpp"
#include "platform/razud/tcp_server_detail.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

using tcp_detail::Clock;
using tcp_detail::kAtWork;
using tcp_detail::kClosedToMakeRoom;
using tcp_detail::seconds_since;
using tcp_detail::ticks;

TcpServer::TcpServer(std::shared_ptr<ServerCore> core, Address address)
    : core_(std::move(core)), address_(std::move(address)) {}

TcpServer::~TcpServer() { stop(); }

void TcpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char c = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (const int fd : listen_fds_) ::close(fd);
  listen_fds_.clear();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::list<Link> links;
  {
    std::lock_guard lock(mu_);
    for (auto& l : links_) {
      if (l.fd < 0) continue;
      l.shut = true;
      ::shutdown(l.fd, SHUT_RDWR);
    }
    links.splice(links.end(), links_);
  }
  // Reads that wait for room end.
  room_given_.notify_all();
  // Each link closes its own descriptor as it ends.
  for (auto& l : links) {
    if (l.thread.joinable()) l.thread.join();
  }
}

void TcpServer::accept_loop() {
  std::vector<pollfd> watched;
  for (const int fd : listen_fds_) watched.push_back(pollfd{fd, POLLIN, 0});
  watched.push_back(pollfd{wake_[0], POLLIN, 0});
  while (!stopping_) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    for (std::size_t i = 0; i + 1 < watched.size() && !stopping_; ++i) {
      if (watched[i].revents == 0) continue;
      const int fd = ::accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A link that went before it was taken is none; out of descriptors
        // or memory, the server tries again a little later.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EWOULDBLOCK) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      admit(fd);
    }
  }
}

namespace {

// Tells a link that is not served why (one line, which a new link's system
// takes at once; not even waited for) and closes it.
void turn_away(int fd, std::string_view kind, const std::string& message) {
  try {
    const std::string words = wire::encode_error(base::Value(), kind, message) + "\n";
    [[maybe_unused]] const ssize_t sent = ::send(fd, words.data(), words.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } catch (const std::bad_alloc&) {
    // Not even the words fit: the link is closed without them.
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

void TcpServer::join_all(std::list<Link>& links) {
  for (auto& l : links) {
    if (l.thread.joinable()) l.thread.join();
  }
  links.clear();
}

void TcpServer::check_held() const {
  // (At the stop, the links are taken out of links_ as they end.)
  if (stopping_) return;
  std::size_t counted = 0;
  for (const Link& l : links_) counted += l.held + l.making;
  RAZUD_KEEPS(held_ == counted);
}

std::list<TcpServer::Link> TcpServer::take_ended() {
  check_held();
  std::list<Link> ended;
  for (auto it = links_.begin(); it != links_.end();) {
    const auto next = std::next(it);
    if (it->done) ended.splice(ended.end(), links_, it);
    it = next;
  }
  return ended;
}

void TcpServer::admit(int fd) {
  // Links that have ended are joined outside the lock (each has left it).
  std::list<Link> ended;
  Link* link = nullptr;
  std::string refusal;
  {
    const std::lock_guard lock(mu_);
    ended = take_ended();
    const auto serving = [&] {
      return static_cast<std::size_t>(
          std::count_if(links_.begin(), links_.end(), [](const Link& l) { return !l.closing; }));
    };
    if (stopping_) {
      refusal = "stopping";
    } else {
      if (serving() >= max_connections) close_gone();
      if (serving() >= max_connections && !make_room()) {
        refusal = "too many connections: the server serves at most " + std::to_string(max_connections) + " at once";
      } else {
        try {
          link = &links_.emplace_back();
          link->fd = fd;
        } catch (const std::bad_alloc&) {
          refusal = "out of memory";
        }
      }
    }
  }
  join_all(ended);
  if (link == nullptr) {
    if (refusal == "stopping") {
      ::close(fd);
    } else if (refusal == "out of memory") {
      turn_away(fd, "MemoryError", "out of memory on the measurement server: it cannot serve another link now");
    } else {
      turn_away(fd, "ConnectionError", refusal);
    }
    return;
  }
  // The link's thread starts outside the lock. Its stack may not fit while
  // another link's request has just given its memory back: the start is
  // tried again a few times, a little later each, while the links that end
  // meanwhile are joined (a joined thread's stack serves the next one).
  for (int attempt = 1;; ++attempt) {
    try {
      if (starting_link) starting_link();
      link->thread = std::thread([this, link] { serve(*link); });
      return;
    } catch (const std::system_error& e) {
      if (attempt < 20 && !stopping_) {
        base::release_freed_memory();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
          const std::lock_guard lock(mu_);
          ended = take_ended();
        }
        join_all(ended);
        continue;
      }
      {
        const std::lock_guard lock(mu_);
        links_.remove_if([link](const Link& l) { return &l == link; });
      }
      spdlog::warn("a new link was turned away: no thread to serve it ({})", e.what());
      turn_away(fd, "MemoryError",
                std::string("the measurement server cannot start serving another link now (") + e.what() +
                    "); try again");
      return;
    }
  }
}

void TcpServer::close_gone() {
  const std::int64_t taking = ticks(Clock::now() - taking_within);
  for (Link& l : links_) {
    if (l.closing || l.done || l.fd < 0) continue;
    // Reset, or ended by its client (who sends nothing more) while the
    // link waits for a request, or holds answers of which its client has
    // taken none for taking_within: nobody waits for what it makes. A
    // client that only ended its side still waits for the answers to what
    // it sent: its link keeps its place while it makes them and while its
    // client takes them.
    const bool waiting_for_request = l.reading.load() && l.waiting_since.load() > kAtWork;
    const bool untaken = l.held > 0 && l.untaken_since <= taking && l.acked_at <= taking;
    const bool gone = link_reset(l.fd) || ((waiting_for_request || untaken) && peer_closed(l.fd));
    if (!gone) continue;
    spdlog::info("closed a link whose client had gone, to serve a new one");
    shut_down(l);
  }
}

bool TcpServer::make_room() {
  const std::int64_t latest = ticks(Clock::now() - kMakeRoomAfter);
  // A link that begins work meanwhile keeps its place: the next longest
  // waiting one is taken.
  while (true) {
    Link* oldest = nullptr;
    std::int64_t since = 0;
    for (Link& l : links_) {
      if (l.closing || l.done) continue;
      const std::int64_t s = l.waiting_since.load();
      if (s <= kAtWork || s > latest || l.task_open.load() != 0) continue;
      if (oldest == nullptr || s < since) {
        oldest = &l;
        since = s;
      }
    }
    if (oldest == nullptr) return false;
    if (!oldest->waiting_since.compare_exchange_strong(since, kClosedToMakeRoom)) continue;
    try {
      const std::string waited = seconds_text(std::round(seconds_since(since)));
      // A client that waits for nothing is told why its link ends (one
      // line, sent if it fits; one that does not take its answers is not).
      if (oldest->reading.load()) {
        const std::string words =
            wire::encode_error(base::Value(), "ConnectionError",
                               "the server closed this link, idle for " + waited +
                                   " s, to serve a new one: it serves at most " + std::to_string(max_connections) +
                                   " at once") +
            "\n";
        [[maybe_unused]] const ssize_t sent =
            ::send(oldest->fd, words.data(), words.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      spdlog::info("closed a link that waited {} s on its client, to serve a new one (--max-connections {})", waited,
                   max_connections);
    } catch (const std::exception&) {
      // Out of memory: closed without the words.
    }
    shut_down(*oldest);
    return true;
  }
}

void TcpServer::shut_down(Link& link) {
  // Its client may have ended it just now: that end is still the client's.
  link.left = peer_closed(link.fd);
  link.shut = true;
  ::shutdown(link.fd, SHUT_RDWR);
  link.closing = true;
  // A read of it that waits for room ends.
  room_given_.notify_all();
  // What it holds is given back as its thread ends: it counts no more
  // (what it is making counts until it is made).
  held_ -= link.held;
  link.held = 0;
}

std::size_t TcpServer::links_served() {
  const std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(links_.begin(), links_.end(), [](const Link& l) { return !l.closing && !l.done; }));
}

std::size_t TcpServer::held_bytes() {
  const std::lock_guard lock(mu_);
  return held_;
}

std::size_t TcpServer::most_held_bytes(bool anew) {
  const std::lock_guard lock(mu_);
  return anew ? std::exchange(most_held_, held_) : most_held_;
}

void TcpServer::room_for(Link& link, std::size_t bytes) {
  const std::lock_guard lock(mu_);
  if (held_ + bytes > max_unsent) close_untaken(link, bytes);
  // Alone, an answer larger than the bound goes out.
  const std::size_t others = held_ - link.held - link.making;
  if (held_ + bytes > max_unsent && others > 0) {
    throw base::MemoryError(
        (link.asking.empty() ? std::string() : link.asking + "(): ") + "making its answer takes " +
        std::to_string(bytes) + " bytes, and with the " + std::to_string(others) +
        " bytes of answers that other links hold for clients who are taking them, the server would pass its "
        "--max-unsent-bytes (" +
        std::to_string(max_unsent) + " bytes); the request was not served: ask again once they have taken them");
  }
  link.making += bytes;
  held_ += bytes;
  most_held_ = std::max(most_held_, held_);
}

void TcpServer::count_made(Link& link, std::size_t bytes) {
  const std::lock_guard lock(mu_);
  held_ -= link.making;
  link.making = 0;
  // (None of them counts once the server has closed the link.)
  if (link.shut) return;
  if (link.held == 0) link.untaken_since = ticks(Clock::now());
  link.held += bytes;
  held_ += bytes;
  most_held_ = std::max(most_held_, held_);
  if (held_ > max_unsent) close_untaken(link, 0);
}

void TcpServer::close_untaken(Link& link, std::size_t more) {
  // A link that is closed already closes no other.
  if (link.shut) return;
  const std::int64_t taking = ticks(Clock::now() - taking_within);
  while (held_ + more > max_unsent) {
    Link* oldest = nullptr;
    for (Link& l : links_) {
      if (&l == &link || l.held == 0 || l.shut || l.fd < 0 || l.untaken_since > taking) continue;
      if (oldest == nullptr || l.untaken_since < oldest->untaken_since) oldest = &l;
    }
    if (oldest == nullptr) return;
    try {
      spdlog::info("closed a link whose client left {} bytes of answers untaken for {} s, while all links held more "
                   "than --max-unsent-bytes ({} bytes) together",
                   oldest->held, seconds_text(std::round(seconds_since(oldest->untaken_since) * 10) / 10),
                   max_unsent);
    } catch (const std::exception&) {
      // Out of memory: closed without the line.
    }
    shut_down(*oldest);
  }
}

void TcpServer::count_taken(Link& link, std::size_t bytes) {
  const std::lock_guard lock(mu_);
  // (None of them counts once the server has closed the link.)
  bytes = std::min(bytes, link.held);
  link.held -= bytes;
  held_ -= bytes;
  link.untaken_since = link.held == 0 ? 0 : ticks(Clock::now());
}

void TcpServer::taking(Link& link) {
  const std::int64_t now = ticks(Clock::now());
  {
    const std::lock_guard lock(mu_);
    if (link.held > 0) link.untaken_since = now;
    link.acked_at = now;
  }
  // It is not waiting on its client: it is not to be closed to make room.
  std::int64_t since = link.waiting_since.load();
  while (since > kAtWork && !link.waiting_since.compare_exchange_weak(since, now)) {
  }
}

}  // namespace platform::razud
