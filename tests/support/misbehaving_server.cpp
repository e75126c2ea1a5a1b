#include "support/misbehaving_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace test_support {

namespace {

bool send_text(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL makes a send to a peer that has closed fail with EPIPE instead of raising
    // SIGPIPE in the test program.
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The id of a request line as its text ("null" when it names none).
std::string id_of(const std::string& line) {
  // Only a run of digits and '-' right after "\"id\":" is taken: {"id":42,...} gives "42", while
  // {"id": 42} and {"id":"a"} give "null".
  const std::size_t at = line.find("\"id\":");
  if (at == std::string::npos) return "null";
  std::size_t end = at + 5;
  while (end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '-')) ++end;
  return end == at + 5 ? "null" : line.substr(at + 5, end - at - 5);
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // Returns -1 when the connection fails.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

const std::vector<MisbehaviourName>& misbehaviours() {
  // Built once on the first call. Each misbehaviour is paired with words that describe it.
  static const std::vector<MisbehaviourName> all = {
      {Misbehaviour::never_reads, "accepts and never reads"},
      {Misbehaviour::never_answers, "reads and never answers"},
      {Misbehaviour::half_answer, "answers half a line and stalls"},
      {Misbehaviour::shuts_writing, "shuts its link down for writing only"},
      {Misbehaviour::closes_mid_answer, "closes mid-answer"},
      {Misbehaviour::garbage, "answers garbage"},
      {Misbehaviour::refuses_line, "refuses a long line and closes"},
      {Misbehaviour::answers_previous, "answers each request with the previous one's answer"},
      {Misbehaviour::refuses_link, "refuses the link in words and closes it"},
      {Misbehaviour::refuses_link_late, "refuses the link in words and closes it a moment later"},
  };
  return all;
}

MisbehavingServer::MisbehavingServer(Misbehaviour what, int bad_links)
    : MisbehavingServer(what, Options{bad_links, std::nullopt, {}}) {}

MisbehavingServer::MisbehavingServer(Misbehaviour what, Options options) : what_(what), options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  // sin_port is still 0 from the value initialisation, so the system picked the port; getsockname
  // reads it back.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, once the descriptors and the port are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

MisbehavingServer::~MisbehavingServer() {
  ::eventfd_write(stop_fd_, 1);
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Signalling stop_fd_ and shutting the listener makes accept4 fail, so the acceptor returns. It
  // is joined before links_ is taken, so no link is added after the swap.
  acceptor_.join();
  std::list<std::thread> links;
  {
    std::lock_guard lock(mu_);
    links.swap(links_);
  }
  // The threads are joined outside the lock, and each link thread has returned once its wait sees
  // stop_fd_.
  for (auto& t : links) t.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

void MisbehavingServer::accept_loop() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // n counts from 0: with bad_links 2, links 0 and 1 misbehave and later ones behave.
    const int n = accepted_.fetch_add(1);
    const bool bad = options_.cue.empty() ? n < options_.bad_links : cued_.load();
    std::lock_guard lock(mu_);
    // The link's thread owns fd and closes it once its handler returns.
    links_.emplace_back([this, fd, bad] {
      if (bad) {
        misbehave(fd, {});
      } else if (options_.upstream) {
        forward(fd);
      } else {
        serve(fd);
      }
      ::close(fd);
    });
  }
}

bool MisbehavingServer::readable(int fd) const {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (::poll(p, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  // Returns false once stop_fd_ is signalled, even if the link is also readable, or when poll
  // fails. A hangup on the link counts as readable, so the recv that follows reports it.
  return p[1].revents == 0;
}

bool MisbehavingServer::read_line(int fd, std::string& line) const {
  line.clear();
  char chunk[4096];
  while (readable(fd)) {
    // One byte past the line break is never taken: the next line stays.
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const auto* nl = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<std::size_t>(n)));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - chunk) + 1 : static_cast<std::size_t>(n);
    if (::recv(fd, chunk, take, 0) != static_cast<ssize_t>(take)) return false;
    line.append(chunk, take);
    if (nl) return true;
    // In this mode the read stops after kRefusedLineBytes without a break, so the line comes back
    // without its '\n'.
    if (what_ == Misbehaviour::refuses_line && line.size() >= kRefusedLineBytes) return true;
  }
  return false;
}

void MisbehavingServer::misbehave(int fd, std::string line) {
  // Reads and drops until the link's end or the server's.
  const auto drain = [&] {
    char chunk[65536];
    while (readable(fd) && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
    }
  };
  // A line passed in from serve or forward is the first request, which has already been read off
  // the link; otherwise one is read here.
  const auto request = [&] { return !line.empty() || read_line(fd, line); };
  switch (what_) {
    case Misbehaviour::never_reads: {
      // Waits only on the stop signal, so the link's bytes stay unread.
      pollfd p{stop_fd_, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      return;
    }
    case Misbehaviour::never_answers:
      return drain();
    case Misbehaviour::half_answer:
      // The fragment has no line break, so the client is left waiting in the middle of the answer.
      if (request()) send_text(fd, "{\"id\":" + id_of(line) + ",\"res");
      return drain();
    case Misbehaviour::shuts_writing:
      if (request()) ::shutdown(fd, SHUT_WR);
      return drain();
    case Misbehaviour::closes_mid_answer:
      if (request()) send_text(fd, "{\"id\":" + id_of(line) + ",\"res");
      return;
    case Misbehaviour::garbage:
      if (request()) send_text(fd, "this is no answer\n");
      return drain();
    case Misbehaviour::refuses_line:
      // request() has already made line non-empty. The error goes out when the read stopped at the
      // cap without a break, or when a whole line, such as a cued one, is over the cap.
      if (request() && (line.back() != '\n' || line.size() > kRefusedLineBytes)) {
        send_text(fd, "{\"id\":" + id_of(line) +
                          ",\"error\":{\"kind\":\"ValueError\",\"message\":\"update(): request line longer than " +
                          std::to_string(kRefusedLineBytes) + " bytes\"}}\n");
      }
      return;  // closed with the rest of the line unread: reset
    case Misbehaviour::answers_previous:
      while (request()) {
        const std::string id = id_of(line);
        // For example, id 7 is answered as id 6; a null id stays null.
        const std::string previous = id == "null" ? id : std::to_string(std::stoll(id) - 1);
        if (!send_text(fd, "{\"id\":" + previous + ",\"result\":\"served\"}\n")) return;
        line.clear();
      }
      return;
    case Misbehaviour::refuses_link:
    case Misbehaviour::refuses_link_late:
      // Sent as soon as the link is accepted, with nothing read first.
      send_text(fd, std::string("{\"id\":null,\"error\":{\"kind\":\"ConnectionError\",\"message\":\"") +
                        kRefusedLink + "\"}}\n");
      if (what_ == Misbehaviour::refuses_link_late) {
        // Waits 300 ms, or less if the server is stopping.
        pollfd p{stop_fd_, POLLIN, 0};
        ::poll(&p, 1, 300);
      }
      ::shutdown(fd, SHUT_RDWR);
      return;  // closed with whatever came unread
  }
}

void MisbehavingServer::serve(int fd) {
  std::string line;
  while (read_line(fd, line)) {
    // The cue is checked before answering, so the line holding the cue gets the misbehaviour
    // instead of an answer.
    if (!options_.cue.empty() && line.find(options_.cue) != std::string::npos) {
      cued_ = true;
      return misbehave(fd, std::move(line));
    }
    if (!send_text(fd, "{\"id\":" + id_of(line) + ",\"result\":\"served\"}\n")) return;
  }
}

void MisbehavingServer::forward(int fd) {
  const int up = connect_to(*options_.upstream);
  // When the upstream cannot be reached, the link is just closed.
  if (up < 0) return;
  pollfd p[3] = {{fd, POLLIN, 0}, {up, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  char chunk[65536];
  while (true) {
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents != 0) break;
    if (p[0].revents != 0) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      const std::string_view got(chunk, static_cast<std::size_t>(n));
      // The cue is looked for in each chunk as it is received.
      if (const std::size_t at = options_.cue.empty() ? std::string_view::npos : got.find(options_.cue);
          at != std::string_view::npos) {
        // The request that holds the cue, from its line's start.
        const std::size_t start = got.rfind('\n', at);
        // Lines of this chunk before the cue's line are not sent upstream; misbehave gets the text
        // from that line on.
        cued_ = true;
        ::close(up);
        return misbehave(fd, std::string(got.substr(start == std::string_view::npos ? 0 : start + 1)));
      }
      if (!send_text(up, got)) break;
    }
    if (p[1].revents != 0) {
      const ssize_t n = ::recv(up, chunk, sizeof chunk, 0);
      // The upstream's end, or a failed send to the client, ends the forwarding.
      if (n <= 0 || !send_text(fd, std::string_view(chunk, static_cast<std::size_t>(n)))) break;
    }
  }
  ::close(up);
}

}  // namespace test_support
