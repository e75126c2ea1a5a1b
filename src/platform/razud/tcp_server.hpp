// Serves a ServerCore over TCP: one JSON message per line (see wire.hpp),
// one thread per client link, answers in request order.
//
// A line that is not a request gets an error answer (id none) and the link
// keeps serving. A line longer than max_line gets an error answer as soon
// as its first max_line bytes have come, naming the limit (and the request's
// id and method when its start shows them): "update(): request line longer
// than 1000 bytes (the server's --max-line-bytes; start it with a larger one
// to take such a line)". Its rest is read and dropped while it keeps coming,
// and the link goes on after it; a sender that pauses drop_gap within it, or
// is still on it drop_time after the answer, has its link closed, so that
// its writes fail rather than wait.
//
// Answers go out as they are made (a few together, up to kBatch bytes,
// while more request lines are waiting), and a link whose client does not
// take them is read no further until it does: what a link holds is its
// unread request line and at most kBatch bytes and one answer more, however
// many requests its client sends ahead.
//
// The answers that all links hold together (made, and not yet taken by their
// clients) come to at most max_unsent and one answer more: a link makes its
// next answer (one link at a time) only while they hold less, or while no
// other link holds any (so an answer larger than the bound still goes out);
// otherwise it sends its own and waits until clients take enough of theirs,
// holding nothing meanwhile, so that links that all wait never wait on each
// other for good. A request that waited so idle_timeout (or until the stop)
// is not served; after idle_timeout it is answered with an error: "query():
// the answers that other links hold for their clients filled the server's
// --max-unsent-bytes (1073741824 bytes) for 300 s (its --idle-timeout); the
// request was not served: try again". The link goes on.
//
// A link on which the server has waited idle_timeout for its client (to
// send a request, the rest of one, or to take an answer) is closed, with an
// error answer (id none) saying why when the server was waiting for a
// request. At most max_connections links are served at once: one more is
// served by closing the link that has waited longest on its client, once
// that has waited kMakeRoomAfter (its client is told so as above), and
// otherwise gets an error answer and is closed at once. A client of this
// system opens its link anew at its next request. A link that ends is
// closed at once (never left half-open). Only a link that its client ended
// tells the core so (ServerCore::link_closed): one that the server closes
// itself (to make room, after its idle time, for a line too long, at its
// stop) leaves the core's task running, whatever the order of its threads.
//
// The server listens on every address that its host gives (localhost: its
// IPv4 and IPv6 loopback addresses where the hosts file names both), all
// on one port; the limits hold for the links of all of them together.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"

namespace platform::razud {

class TcpServer {
 public:
  TcpServer(std::shared_ptr<ServerCore> core, Address address);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds and listens on every address of the host (port 0: any free port,
  // the same on every address); OSError naming the address on failure. An
  // address of a kind that this machine does not have (IPv6 where it is off)
  // is left out with a warning, while another one listens. Serves on
  // background threads until stop().
  void start();
  // Closes the listening sockets and every link, and joins the threads.
  void stop();
  // The bound port (after start).
  int port() const { return port_; }
  // The addresses it listens on, as "127.0.0.1:2088" and "[::1]:2088" (after
  // start).
  const std::vector<std::string>& listening() const { return listening_; }

  // Settings (razud-standin's --max-line-bytes, --max-connections,
  // --max-unsent-bytes and --idle-timeout), set before start().
  static constexpr std::size_t kDefaultMaxLine = std::size_t{64} << 20;
  static constexpr std::size_t kDefaultMaxConnections = 64;
  static constexpr std::size_t kDefaultMaxUnsent = std::size_t{1} << 30;
  static constexpr std::chrono::seconds kDefaultIdleTimeout{300};
  std::size_t max_line = kDefaultMaxLine;
  std::size_t max_connections = kDefaultMaxConnections;
  std::size_t max_unsent = kDefaultMaxUnsent;
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
  // How the rest of a line too long to read is dropped: while it keeps
  // coming, with at most drop_gap between two reads, and for at most
  // drop_time after the answer.
  std::chrono::milliseconds drop_gap{5000};
  std::chrono::milliseconds drop_time{30000};

  // Answers sent together while more request lines wait.
  static constexpr std::size_t kBatch = std::size_t{64} << 10;
  // How long a link waits on its client before it may be closed to serve a
  // new link.
  static constexpr std::chrono::seconds kMakeRoomAfter{1};

 private:
  struct Link {
    int fd = -1;  // -1 once the link has closed it (under mu_)
    std::thread thread;
    bool done = false;     // under mu_
    bool closing = false;  // closed to make room, not ended yet (under mu_)
    // Shut down by the server (to make room, at its stop), set before the
    // shutdown (under mu_): the end that the link then reads is the
    // server's own. `left`: its client had ended it before.
    bool shut = false;
    bool left = false;
    // Whether the link read its end or a reset (its own thread only).
    bool ended = false;
    // Since when the link waits on its client (steady-clock ticks), or
    // kAtWork, or kClosedToMakeRoom once the acceptor took it.
    std::atomic<std::int64_t> waiting_since{0};
    // Whether that wait is for a request (rather than for the client to
    // take an answer).
    std::atomic<bool> reading{false};
  };
  enum class Wait { ready, timed_out, closed_to_make_room };
  enum class Room { given, full, timed_out, stopping };

  void accept_loop();
  // Serves a link just accepted, or turns it away. Under mu_.
  void admit(int fd);
  // Closes the link that has waited longest on its client, at least
  // kMakeRoomAfter; false when there is none. Under mu_.
  bool make_room();
  void serve(Link& link);
  // Until the link's descriptor shows `events` (or an error or its end), at
  // most until `until`.
  Wait wait_on_client(Link& link, short events, std::chrono::steady_clock::time_point until);
  // Sends and clears `answers`; false when the link is to end (broken, its
  // client took nothing for idle_timeout, or it was closed to make room).
  bool send_answers(Link& link, std::string& answers);
  // The answer line to one request line.
  std::string answer(std::string_view line, Session& session);
  // Room to make an answer, for a link that holds `own` bytes of answers
  // unsent: at once (given or full), or waiting until `until` (own then 0).
  // A link given room makes its answer and then counts it (count_answer()).
  Room take_room(std::size_t own);
  Room wait_for_room(std::chrono::steady_clock::time_point until);
  void count_answer(std::size_t bytes);
  // Bytes of answers taken by their clients (or dropped with their link).
  void taken(std::size_t bytes);
  // The error answer line to a request that waited too long for room.
  std::string no_room(std::string_view line) const;
  // The error answer line to a request line too long to read, from its head.
  std::string line_too_long(std::string_view head) const;

  std::shared_ptr<ServerCore> core_;
  Address address_;
  std::vector<int> listen_fds_;
  // A pipe whose write wakes the acceptor at the stop.
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::vector<std::string> listening_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<Link> links_;
  // The answers that all links hold (made and not yet taken), and whether a
  // link is making one (given room, not counted yet).
  std::mutex room_mu_;
  std::condition_variable room_freed_;
  std::size_t unsent_ = 0;
  bool answering_ = false;
};

}  // namespace platform::razud
