// Serves a ServerCore over TCP: one JSON message per line (see wire.hpp),
// one thread per client link, answers in request order.
//
// A line that is not a request gets an error answer (id none) and the link
// keeps serving; a line longer than the limit gets an error answer and the
// link is closed, since the stream cannot be followed past it.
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

  std::size_t max_line = std::size_t{512} << 20;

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
