// sanitizer_socket_race: a server that serves each link on a thread of its
// own, as the stand-in does, with a race of our own between two links'
// threads that nothing orders but the client's round trip over loopback.
//
// The server counts the requests in a total that each link's thread adds to
// without a lock (count_request: the race). The client, a thread of the
// program, sends a request on one link, waits for the answer, then sends one
// on a second link. Under ThreadSanitizer's default io_sync=1 the answer's
// send and its receipt order the two links' threads and the race goes
// unreported; with io_sync=0, which this program runs with as the stand-in
// does, it must be reported.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

long g_requests = 0;  // shared by the links' threads without a lock: the race

[[gnu::noinline]] long count_request() { return ++g_requests; }

void serve(int fd) {
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
  }
  const std::string answer = std::to_string(count_request()) + "\n";
  ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(fd);
}

// One request on a link of its own; returns the answer's first byte.
char ask(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char c = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ::send(fd, "count\n", 6, MSG_NOSIGNAL);
    if (::recv(fd, &c, 1, 0) != 1) c = 0;
  }
  ::close(fd);
  return c;
}

}  // namespace

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("sanitizer_socket_race: listen");
    return 2;
  }
  const int port = ntohs(a.sin_port);
  std::vector<std::thread> links;
  std::thread acceptor([&] {
    for (int i = 0; i < 2; ++i) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      links.emplace_back(serve, fd);
    }
  });
  std::thread client([port] {
    const char first = ask(port);
    const char second = ask(port);
    std::printf("answers %c %c\n", first, second);
  });
  client.join();
  acceptor.join();
  for (auto& t : links) t.join();
  ::close(listener);
  return 0;
}
