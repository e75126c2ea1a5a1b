// Serves a ServerCore over TCP: one JSON message per line (see wire.hpp),
// one thread per client link, answers in request order.
//
// A line that is not a request gets an error answer (id none) and the link
// keeps serving. A line longer than max_line gets an error answer as soon
// as its first max_line bytes have come, naming the limit (and the request's
// id and method when its start shows them): "update(): request line longer
// than 1000 bytes (the server's --max-line-bytes; start it with a larger one
// to take such a line)". Its rest is read and dropped, and the link goes on
// after it; a sender still on the line kDropTime after the answer has its
// link closed at once, so that its writes fail rather than wait. A link
// that ends is closed at once (never left half-open). At most
// max_connections links are served at once: one more gets an error answer
// and is closed at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
  // How long the rest of a line too long to read is taken and dropped.
  static constexpr std::chrono::milliseconds kDropTime{1000};

 private:
  struct Link {
    int fd;  // -1 once the link has closed it (under mu_)
    std::thread thread;
    bool done = false;
  };
  void accept_loop();
  void serve(Link& link);
  // The error answer line to a request line too long to read, from its head.
  std::string line_too_long(std::string_view head) const;

  std::shared_ptr<ServerCore> core_;
  Address address_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<Link> links_;
};

}  // namespace platform::razud
