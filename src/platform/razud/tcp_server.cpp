#include "platform/razud/tcp_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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
#include "platform/razud/socket_io.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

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
  int fd = -1;
  std::string last_error = "no address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0) break;
    last_error = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw base::OSError("cannot listen on " + where(address_) + ": " + last_error);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6
                    ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { accept_loop(); });
}

void TcpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::list<Link> links;
  {
    std::lock_guard lock(mu_);
    for (auto& l : links_) {
      if (l.fd >= 0) ::shutdown(l.fd, SHUT_RDWR);
    }
    links.splice(links.end(), links_);
  }
  // Each link closes its own descriptor as it ends.
  for (auto& l : links) {
    if (l.thread.joinable()) l.thread.join();
  }
}

void TcpServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) return;
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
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
    if (links_.size() >= max_connections) {
      turn_away("ConnectionError", "too many connections: the server serves at most " +
                                       std::to_string(max_connections) + " at once");
      continue;
    }
    // Short of memory or threads (a request that took what there was), the
    // server turns this link away and goes on serving the others.
    try {
      links_.push_back(Link{fd, {}, false});
    } catch (const std::bad_alloc&) {
      turn_away("MemoryError", "out of memory on the measurement server: it cannot serve another link now");
      continue;
    }
    Link& link = links_.back();
    // A thread's stack may not fit while another link's request has just
    // given its memory back: the start is tried again for about a second.
    for (int attempt = 1;; ++attempt) {
      try {
        link.thread = std::thread([this, &link] { serve(link); });
        break;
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
        break;
      }
    }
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

void TcpServer::serve(Link& link) {
  const int fd = link.fd;
  Session session;
  std::string buffer;
  std::string answer;
  char chunk[65536];
  std::size_t scanned = 0;
  // While the rest of a line too long to read is dropped: until when it
  // may take.
  std::optional<std::chrono::steady_clock::time_point> dropping;
  while (true) {
    if (dropping) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*dropping - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count()) + 1) : 0;
      if (ready < 0 && errno == EINTR) continue;
      // The sender goes on past the time: the link is closed at once, so
      // that its writes fail rather than wait.
      if (ready <= 0) break;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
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
    answer.clear();
    while (true) {
      const std::size_t nl = buffer.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      std::string_view line(buffer.data() + start, nl - start);
      start = nl + 1;
      scanned = start;
      if (line.size() > max_line) {
        // Come whole (a little beyond the limit): refused, and the link goes on.
        answer += line_too_long(line.substr(0, max_line));
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      base::Value id;
      std::string method;
      try {
        wire::Request req = wire::decode_request(line);
        id = req.id;
        method = req.method;
        answer += wire::encode_result(id, core_->call(req.method, std::move(req.args), std::move(req.kwargs), session));
      } catch (const base::Error& e) {
        if (id.is_none()) id = wire::request_id(line);
        answer += wire::encode_error(id, e.kind(), e.message());
      } catch (const std::bad_alloc&) {
        // What the request held is freed by now (a change is rolled back),
        // and goes back to the system: the next request may need it in
        // blocks of other sizes.
        base::release_freed_memory();
        spdlog::warn("a request ({}) ran out of memory", method.empty() ? "unread" : method);
        answer += wire::encode_error(id, "MemoryError",
                                     (method.empty() ? std::string("the request") : base::repr_text(method)) + ": " +
                                         base::kOutOfMemory +
                                         " on the measurement server; the request failed, and the server goes on "
                                         "serving");
      } catch (const std::exception& e) {
        if (id.is_none()) id = wire::request_id(line);
        answer += wire::encode_error(id, "RuntimeError", e.what());
      }
      answer.push_back('\n');
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    if (buffer.size() > max_line) {
      // A line that is not read: refused at once (the answer names the
      // request when its id came before the limit), and its rest is
      // dropped as it comes, for as long as a sender that goes on at once
      // needs to end a line of some hundred megabytes.
      answer += line_too_long(std::string_view(buffer).substr(0, max_line));
      buffer.clear();
      dropping = std::chrono::steady_clock::now() + kDropTime;
    }
    const bool answered = !answer.empty();
    if (answered && !send_all(fd, answer)) break;
    // What a long line or answer took is given back once it is done with.
    constexpr std::size_t kKept = std::size_t{1} << 20;
    if (buffer.capacity() > kKept && buffer.size() < buffer.capacity() / 4) buffer.shrink_to_fit();
    if (answer.capacity() > kKept) {
      answer.clear();
      answer.shrink_to_fit();
    }
    if (answered) base::release_freed_memory_after_growth();
  }
  if (!stopping_ && peer_closed(fd)) core_->link_closed(session);
  // Closed at once, under the lock that stop() takes to shut links down, so
  // that its number is not shut down again once another link holds it.
  std::lock_guard lock(mu_);
  ::close(link.fd);
  link.fd = -1;
  link.done = true;
}

}  // namespace platform::razud
