// Where a TcpServer listens: every address of its host, on one port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/razud/socket_io.hpp"
#include "platform/razud/tcp_server.hpp"

namespace platform::razud {

namespace {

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

}  // namespace platform::razud
