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
#include "platform/razud/link_acks.hpp"
#include "platform/razud/socket_io.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

namespace {

using Clock = std::chrono::steady_clock;

// Link::waiting_since while the link is at work (reading a request line that
// came, answering it, sending an answer that the client takes), and once the
// acceptor took it to make room.
constexpr std::int64_t kAtWork = 0;
constexpr std::int64_t kClosedToMakeRoom = -1;

std::int64_t ticks(Clock::time_point t) { return std::max<std::int64_t>(1, t.time_since_epoch().count()); }

double seconds_since(std::int64_t since) {
  return std::chrono::duration<double>(Clock::now().time_since_epoch() - Clock::duration(since)).count();
}

std::string seconds_of(std::chrono::milliseconds d) { return seconds_text(static_cast<double>(d.count()) / 1000); }

// Whether the client of the link has gone: the link was reset, or is shut
// both ways.
bool reset_or_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// An address to listen on, as the host's lookup gave it.
struct ListenAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};

int port_of(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                       : reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

void set_port(sockaddr_storage& a, int port) {
  const auto p = htons(static_cast<std::uint16_t>(port));
  if (a.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(a).sin6_port = p;
  } else {
    reinterpret_cast<sockaddr_in&>(a).sin_port = p;
  }
}

// "127.0.0.1:2088", "[::1]:2088".
std::string address_text(const ListenAddress& a) {
  char host[NI_MAXHOST] = "?";
  ::getnameinfo(reinterpret_cast<const sockaddr*>(&a.address), a.length, host, sizeof host, nullptr, 0,
                NI_NUMERICHOST);
  const std::string h = a.address.ss_family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host);
  return h + ":" + std::to_string(port_of(a.address));
}

// A listening socket on `a`, or -1 with errno set (`v6only`: an IPv6
// address takes no IPv4 clients).
int listen_at(const ListenAddress& a, bool v6only) {
  const int fd = ::socket(a.family, a.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.protocol);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set either way, whatever the system's default.
  const int only = v6only ? 1 : 0;
  if (a.family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0 && ::listen(fd, 64) == 0) return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

// Errors of an address of a kind that this machine does not have.
bool not_here(int error) { return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EADDRNOTAVAIL; }

// What listening on every address came to.
struct Listening {
  std::vector<int> fds;
  std::vector<std::string> texts;
  int port = 0;
  // "ADDRESS: why" of an address left out, and of the one that failed.
  std::vector<std::string> left_out;
  std::string failure;
  // A port chosen by the first address was taken on another one.
  bool taken_again = false;
};

// Listens on every address at `port` (0: the port the first one is given).
// An address of a kind that this machine does not have is left out while
// another one listens; any other failure ends it (`retry`: a chosen port
// taken on another address is chosen again). An IPv6 address takes IPv4
// clients too (as "::" does) unless the host gives IPv4 addresses of its
// own (localhost), which are listened on as themselves.
Listening listen_all(std::vector<ListenAddress> addresses, int port, bool retry) {
  Listening l;
  l.port = port;
  const bool v6only = std::any_of(addresses.begin(), addresses.end(),
                                  [](const ListenAddress& a) { return a.family == AF_INET; });
  for (ListenAddress& a : addresses) {
    set_port(a.address, l.port);
    const int fd = listen_at(a, v6only);
    if (fd < 0) {
      const int error = errno;
      if (error == EADDRINUSE && port == 0 && !l.fds.empty() && retry) {
        l.taken_again = true;
      } else if (not_here(error) && (&a != &addresses.back() || !l.fds.empty())) {
        l.left_out.push_back(address_text(a) + " (" + std::strerror(error) + ")");
        continue;
      } else {
        // (The last address, with none listening, fails as itself.)
        l.failure = addresses.size() > 1 ? address_text(a) + ": " + std::strerror(error) : std::strerror(error);
      }
      break;
    }
    l.fds.push_back(fd);
    if (l.port == 0) {
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      l.port = port_of(bound);
      set_port(a.address, l.port);
    }
    l.texts.push_back(address_text(a));
  }
  if (l.fds.empty() && l.failure.empty() && !l.taken_again) l.failure = "no address";
  if (!l.failure.empty() || l.taken_again) {
    for (const int fd : l.fds) ::close(fd);
    l.fds.clear();
  }
  return l;
}

}  // namespace

TcpServer::TcpServer(std::shared_ptr<ServerCore> core, Address address)
    : core_(std::move(core)), address_(std::move(address)) {}

TcpServer::~TcpServer() { stop(); }

void TcpServer::start() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address_.port);
  const int rc = ::getaddrinfo(address_.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    throw base::OSError("cannot resolve " + where(address_) + ": " + ::gai_strerror(rc));
  }
  std::vector<ListenAddress> addresses;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    ListenAddress a{ai->ai_family, ai->ai_socktype, ai->ai_protocol, {}, static_cast<socklen_t>(ai->ai_addrlen)};
    std::memcpy(&a.address, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof a.address));
    const bool again = std::any_of(addresses.begin(), addresses.end(), [&](const ListenAddress& b) {
      return b.length == a.length && std::memcmp(&b.address, &a.address, a.length) == 0;
    });
    if (!again) addresses.push_back(a);
  }
  ::freeaddrinfo(found);
  // A port chosen by the first address (port 0) may be taken on another one:
  // another is chosen.
  constexpr int kTries = 20;
  for (int attempt = 1;; ++attempt) {
    Listening l = listen_all(addresses, address_.port, attempt < kTries);
    if (l.taken_again) continue;
    if (!l.failure.empty()) {
      throw base::OSError("cannot listen on " + where(address_) + (addresses.size() > 1 ? " at " : ": ") + l.failure);
    }
    for (const std::string& out : l.left_out) {
      spdlog::warn("not listening on {}, an address of {} of a kind that this machine does not have", out,
                   base::repr_text(address_.host));
    }
    listen_fds_ = std::move(l.fds);
    listening_ = std::move(l.texts);
    port_ = l.port;
    break;
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const std::string why = std::strerror(errno);
    for (const int fd : listen_fds_) ::close(fd);
    listen_fds_.clear();
    throw base::OSError("cannot listen on " + where(address_) + ": " + why);
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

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
      std::lock_guard lock(mu_);
      admit(fd);
    }
  }
}

void TcpServer::admit(int fd) {
  // Reap links that have ended.
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->done) {
      it->thread.join();
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  if (stopping_) {
    ::close(fd);
    return;
  }
  // A link that cannot be served is told why and closed.
  const auto turn_away = [fd](std::string_view kind, const std::string& message) {
    try {
      send_all(fd, wire::encode_error(base::Value(), kind, message) + "\n");
    } catch (const std::bad_alloc&) {
      // Not even the words fit: the link is closed without them.
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  };
  const auto serving = [&] {
    return static_cast<std::size_t>(
        std::count_if(links_.begin(), links_.end(), [](const Link& l) { return !l.closing; }));
  };
  if (serving() >= max_connections) close_gone();
  if (serving() >= max_connections && !make_room()) {
    turn_away("ConnectionError", "too many connections: the server serves at most " + std::to_string(max_connections) +
                                     " at once");
    return;
  }
  // Short of memory or threads (a request that took what there was), the
  // server turns this link away and goes on serving the others.
  try {
    links_.emplace_back();
  } catch (const std::bad_alloc&) {
    turn_away("MemoryError", "out of memory on the measurement server: it cannot serve another link now");
    return;
  }
  Link& link = links_.back();
  link.fd = fd;
  // A thread's stack may not fit while another link's request has just
  // given its memory back: the start is tried again for about a second.
  for (int attempt = 1;; ++attempt) {
    try {
      link.thread = std::thread([this, &link] { serve(link); });
      return;
    } catch (const std::system_error& e) {
      if (attempt < 20 && !stopping_) {
        base::release_freed_memory();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      links_.pop_back();
      spdlog::warn("a new link was turned away: no thread to serve it ({})", e.what());
      turn_away("MemoryError", std::string("the measurement server cannot start serving another link now (") +
                                   e.what() + "); try again");
      return;
    }
  }
}

void TcpServer::close_gone() {
  const std::int64_t taking = ticks(Clock::now() - kTakingWithin);
  for (Link& l : links_) {
    if (l.closing || l.done || l.fd < 0) continue;
    // Reset, or ended by its client (who sends nothing more) while the
    // link waits for a request, makes an answer or holds one that its
    // client does not take: nobody waits for what it makes. A client that
    // ended its side and is taking its answer keeps it.
    const bool waiting_for_request = l.reading.load() && l.waiting_since.load() > kAtWork;
    const bool taken_lately = l.held > 0 && l.untaken_since > taking;
    const bool gone = reset_or_gone(l.fd) || ((waiting_for_request || !taken_lately) && peer_closed(l.fd));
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
      if (s <= kAtWork || s > latest) continue;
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
  // What it holds is given back as its thread ends: it counts no more
  // (what it is making counts until it is made).
  held_ -= link.held;
  link.held = 0;
}

std::size_t TcpServer::held_bytes() {
  const std::lock_guard lock(mu_);
  return held_;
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
  if (held_ > max_unsent) close_untaken(link, 0);
}

void TcpServer::close_untaken(Link& link, std::size_t more) {
  // A link that is closed already closes no other.
  if (link.shut) return;
  const std::int64_t taking = ticks(Clock::now() - kTakingWithin);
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
  }
  // It is not waiting on its client: it is not to be closed to make room.
  std::int64_t since = link.waiting_since.load();
  while (since > kAtWork && !link.waiting_since.compare_exchange_weak(since, now)) {
  }
}

namespace {

// The method a request line names at its start, if that much of it can be
// read: a plain name, nothing that would need escapes to show.
std::string method_of(std::string_view head) {
  const auto text = base::json_member_text(head, "method");
  if (!text || text->size() < 3 || text->size() > 66 || text->front() != '"' || text->back() != '"') return {};
  const std::string_view name = text->substr(1, text->size() - 2);
  for (const char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return {};
  }
  return std::string(name);
}

}  // namespace

std::string TcpServer::line_too_long(std::string_view head) const {
  const std::string method = method_of(head);
  return wire::encode_error(wire::request_id(head), "ValueError",
                            (method.empty() ? std::string() : method + "(): ") + "request line longer than " +
                                std::to_string(max_line) +
                                " bytes (the server's --max-line-bytes; start it with a larger one to take such a "
                                "line)") +
         "\n";
}

TcpServer::Wait TcpServer::wait_on_client(Link& link, short events, Clock::time_point until) {
  const bool reading = events == POLLIN;
  link.reading.store(reading);
  link.waiting_since.store(ticks(Clock::now()));
  // Waiting for its client to take its answers, the link looks whether the
  // client took more of what it was sent: a client that reads slowly frees
  // room for the link's next send only after many reads.
  std::int64_t acked = reading ? -1 : acknowledged_bytes(link.fd);
  Wait outcome = Wait::ready;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const long long slice = acked < 0 ? left : std::min<long long>(left, kLookForTaking.count());
    // Looked at once more when the time is up: a thread that ran late
    // never takes a client whose bytes are waiting for one that sent none.
    pollfd p{link.fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(slice, 0, 1 << 30)));
    // An error of the descriptor is told by the call on it that follows.
    if (n > 0 || (n < 0 && errno != EINTR)) break;
    if (acked >= 0) {
      if (const std::int64_t now = acknowledged_bytes(link.fd); now > acked) {
        taking(link);
        until = Clock::now() + idle_timeout;
        acked = now;
        continue;
      }
    }
    if (n == 0 && left <= 0) {
      outcome = Wait::timed_out;
      break;
    }
  }
  if (link.waiting_since.exchange(kAtWork) == kClosedToMakeRoom) return Wait::closed_to_make_room;
  return outcome;
}

ssize_t TcpServer::read_waiting(Link& link, char* buffer, std::size_t size, Wait& w) {
  link.reading.store(true);
  link.waiting_since.store(ticks(Clock::now()));
  // Woken by its client's bytes or end, by the timeout, or by a shutdown of
  // ours (the link closed to make room, or the server's stop).
  const ssize_t n = ::recv(link.fd, buffer, size, 0);
  const int error = errno;
  w = Wait::ready;
  if (link.waiting_since.exchange(kAtWork) == kClosedToMakeRoom) {
    w = Wait::closed_to_make_room;
  } else if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
    w = Wait::timed_out;
  }
  errno = error;
  return n;
}

bool TcpServer::send_answers(Link& link, std::string& answers) {
  std::string_view rest = answers;
  while (!rest.empty()) {
    const ssize_t n = ::send(link.fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      count_taken(link, static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      link.ended = true;
      return false;
    }
    // The client takes its answers as it reads: the link reads nothing more
    // of it meanwhile.
    const Wait w = wait_on_client(link, POLLOUT, Clock::now() + idle_timeout);
    if (w == Wait::timed_out) {
      link.closed_itself = true;
      spdlog::info("closed a link whose client took none of its answers for {} s (--idle-timeout)",
                   seconds_of(idle_timeout));
    }
    if (w != Wait::ready) return false;
  }
  // What a long answer took is given back once it is sent.
  answers.clear();
  if (answers.capacity() > kBatch * 4) answers.shrink_to_fit();
  return true;
}

std::string TcpServer::answer(Link& link, std::string_view line, Session& session) {
  base::Value id;
  std::string method;
  std::string out;
  link.asking.clear();
  try {
    wire::Request req = wire::decode_request(line);
    id = req.id;
    method = req.method;
    link.asking = method;
    // (A large result that the core does not keep becomes its line in place.)
    out = wire::encode_result(id, core_->call(req.method, std::move(req.args), std::move(req.kwargs), session));
  } catch (const base::Error& e) {
    if (id.is_none()) id = wire::request_id(line);
    out = wire::encode_error(id, e.kind(), e.message());
  } catch (const std::bad_alloc&) {
    // What the request held is freed by now (a change is rolled back),
    // and goes back to the system: the next request may need it in
    // blocks of other sizes.
    base::release_freed_memory();
    spdlog::warn("a request ({}) ran out of memory", method.empty() ? "unread" : method);
    out = wire::encode_error(id, "MemoryError",
                             (method.empty() ? std::string("the request") : base::repr_text(method)) + ": " +
                                 base::kOutOfMemory +
                                 " on the measurement server; the request failed, and the server goes on serving");
  } catch (const std::exception& e) {
    if (id.is_none()) id = wire::request_id(line);
    out = wire::encode_error(id, "RuntimeError", e.what());
  }
  out.push_back('\n');
  return out;
}

void TcpServer::serve(Link& link) {
  const int fd = link.fd;
  Session session;
  session.room = [this, &link](std::size_t bytes) { room_for(link, bytes); };
  std::string buffer;
  // Answers made and not sent yet.
  std::string answers;
  const auto send_held = [&] { return send_answers(link, answers); };
  char chunk[65536];
  std::size_t scanned = 0;
  // While the rest of a line too long to read is dropped: until when it
  // may take.
  std::optional<Clock::time_point> dropping;
  // A read waits in the read itself, for at most idle_timeout.
  const auto idle_us = std::chrono::duration_cast<std::chrono::microseconds>(idle_timeout).count();
  const timeval idle{static_cast<time_t>(idle_us / 1'000'000), static_cast<suseconds_t>(idle_us % 1'000'000)};
  const bool read_waits = idle_us > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) == 0;
  bool open = true;
  while (open) {
    const Clock::time_point now = Clock::now();
    if (dropping && now >= *dropping) {
      link.closed_itself = true;
      spdlog::info("closed a link whose client went on past {} s with the rest of a request line too long to read",
                   seconds_of(drop_time));
      break;
    }
    Wait w = Wait::ready;
    ssize_t n = -1;
    if (read_waits && !dropping) {
      n = read_waiting(link, chunk, sizeof chunk, w);
    } else {
      w = wait_on_client(link, POLLIN, dropping ? std::min(now + drop_gap, *dropping) : now + idle_timeout);
      if (w == Wait::ready) n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    }
    if (w == Wait::closed_to_make_room) break;
    if (w == Wait::timed_out) {
      link.closed_itself = true;
      if (dropping) {
        spdlog::info("closed a link whose client {} the rest of a request line too long to read",
                     Clock::now() >= *dropping ? "went on past " + seconds_of(drop_time) + " s with"
                                               : "paused " + seconds_of(drop_gap) + " s within");
      } else {
        // Its client is told why (if it reads at all).
        const std::string words =
            wire::encode_error(base::Value(), "ConnectionError",
                               "the server closed this link: nothing came on it for " + seconds_of(idle_timeout) +
                                   " s (its --idle-timeout)") +
            "\n";
        [[maybe_unused]] const ssize_t sent = ::send(fd, words.data(), words.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      break;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      link.ended = true;
      break;
    }
    if (dropping) {
      const char* end = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<std::size_t>(n)));
      if (end == nullptr) continue;
      // The line has ended: what follows it is read as usual.
      dropping.reset();
      buffer.assign(end + 1, static_cast<std::size_t>(chunk + n - (end + 1)));
      scanned = 0;
    } else {
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    bool answered = false;
    while (open) {
      const std::size_t nl = buffer.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      std::string_view line(buffer.data() + start, nl - start);
      start = nl + 1;
      scanned = start;
      std::string made;
      if (line.size() > max_line) {
        // Come whole (a little beyond the limit): refused, and the link goes on.
        made = line_too_long(line.substr(0, max_line));
      } else {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        made = answer(link, line, session);
      }
      count_made(link, made.size());
      link.made_total += made.size();
      if (session.begun != 0) {
        link.begun = session.begun;
        link.begun_until = link.made_total;
      }
      answered = true;
      // Answers go out as they are made, small ones a few together: a
      // large one goes alone, never copied.
      if (!answers.empty() && answers.size() + made.size() > kBatch) open = send_held();
      if (answers.empty()) {
        answers = std::move(made);
      } else {
        answers += made;
      }
      if (open && answers.size() >= kBatch) open = send_held();
    }
    if (!open) break;
    buffer.erase(0, start);
    scanned = buffer.size();
    if (buffer.size() > max_line) {
      // A line that is not read: refused at once (the answer names the
      // request when its id came before the limit), and its rest is
      // dropped as it comes.
      const std::string refusal = line_too_long(std::string_view(buffer).substr(0, max_line));
      count_made(link, refusal.size());
      link.made_total += refusal.size();
      answers += refusal;
      answered = true;
      buffer.clear();
      dropping = Clock::now() + drop_time;
    }
    if (!answers.empty()) open = send_held();
    // What a long line took is given back once it is done with.
    constexpr std::size_t kKept = std::size_t{1} << 20;
    if (buffer.capacity() > kKept && buffer.size() < buffer.capacity() / 4) buffer.shrink_to_fit();
    if (answered) base::release_freed_memory_after_growth();
  }
  if (link.closed_itself && closing_itself) closing_itself(fd);
  // The answer to the task's start that it made last, unless its client's
  // system has it (bytes reach it in order).
  std::int64_t untaken = 0;
  if (link.begun != 0) {
    const std::int64_t acked = acknowledged_bytes(fd);
    if (acked < 0 || static_cast<std::uint64_t>(acked) < link.begun_until) untaken = link.begun;
  }
  // Only a link that its client ended tells the core: an end that the link
  // read after the server shut it down itself is the server's (the flag is
  // set before that shutdown, under the lock taken here). A task whose
  // start never reached its client ends either way.
  bool theirs = false;
  bool stopping = false;
  {
    const std::lock_guard lock(mu_);
    stopping = stopping_;
    theirs = !stopping && (link.left || (link.ended && !link.shut));
    held_ -= link.held + link.making;
    link.held = link.making = 0;
  }
  if (theirs) {
    core_->link_closed(session);
  } else if (untaken != 0 && !stopping) {
    core_->start_untaken(untaken);
  }
  // What a burst of large answers took goes back to the system once its
  // links have ended.
  base::release_freed_memory_after_growth();
  // Closed at once, under the lock that stop() takes to shut links down, so
  // that its number is not shut down again once another link holds it.
  std::lock_guard lock(mu_);
  ::close(link.fd);
  link.fd = -1;
  link.done = true;
}

}  // namespace platform::razud
