// Serves a ServerCore over TCP: one JSON message per line (see wire.hpp),
// one thread per client link, answers in request order.
//
// A line that is not a request gets an error answer (id none) and the link
// keeps serving; a line longer than max_line gets an error answer and the
// link is closed, since the stream cannot be followed past it. At most
// max_connections links are served at once: one more gets an error answer
// and is closed at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"

namespace platform::razud {

class TcpServer {
 public:
  TcpServer(std::shared_ptr<ServerCore> core, Address address);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds and listens (port 0: any free port); OSError naming the address on
  // failure. Serves on background threads until stop().
  void start();
  // Closes the listening socket and every link, and joins the threads.
  void stop();
  // The bound port (after start).
  int port() const { return port_; }

  // Settings (razud-standin's --max-line-bytes and --max-connections).
  static constexpr std::size_t kDefaultMaxLine = std::size_t{64} << 20;
  static constexpr std::size_t kDefaultMaxConnections = 64;
  std::size_t max_line = kDefaultMaxLine;
  std::size_t max_connections = kDefaultMaxConnections;

 private:
  void accept_loop();
  void serve(int fd);

  std::shared_ptr<ServerCore> core_;
  Address address_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  struct Link {
    int fd;
    std::thread thread;
    bool done = false;
  };
  std::list<Link> links_;
};

}  // namespace platform::razud
