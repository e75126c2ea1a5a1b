// Servers that do not keep to the razud protocol, each on a loopback port
// of its own, for the tests and benchmarks of the client's waits.
//
// A server serves links as a server would until it misbehaves: every
// request line is answered {"id": <its id>, "result": "served"}, or, with
// an `upstream` port, everything is forwarded both ways to the server
// there (a stand-in). It misbehaves on the first `bad_links` links from
// the start, or, with a `cue`, from the first request that holds it on:
// on that link from that request, and on every link it accepts afterwards.
// What a link does when it misbehaves:
//   never_reads       reads nothing more;
//   never_answers     reads every request and answers none;
//   half_answer       sends the first half of the request's answer and no more
//                     (it goes on reading);
//   shuts_writing     shuts the link down for writing only (it goes on reading);
//   closes_mid_answer sends half the request's answer and closes;
//   garbage           answers a line that is no answer (and goes on reading);
//   refuses_line      answers an error to a request line longer than
//                     kRefusedLineBytes once that much of it came, as the
//                     stand-in does, and closes the link at once;
//   answers_previous  answers each request as it would have answered the
//                     request before it (the id one less), and goes on;
//   refuses_link      says at once, in an error without an id, that it
//                     serves too many links (kRefusedLink), as the stand-in
//                     does at its most links, and closes the link unread;
//   refuses_link_late the same, closing the link a moment after its words
//                     (as a server whose thread runs late).
// A link's thread ends at the server's end (or when its peer closes it).
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

enum class Misbehaviour {
  never_reads,
  never_answers,
  half_answer,
  shuts_writing,
  closes_mid_answer,
  garbage,
  refuses_line,
  answers_previous,
  refuses_link,
  refuses_link_late,
};

struct MisbehaviourName {
  Misbehaviour what;
  const char* name;
};
// Every misbehaviour with its name, in the order above.
const std::vector<MisbehaviourName>& misbehaviours();

class MisbehavingServer {
 public:
  static constexpr std::size_t kRefusedLineBytes = 1 << 16;
  static constexpr const char* kRefusedLink = "too many connections: the server serves at most 1 at once";

  struct Options {
    int bad_links = 1;             // misbehaving from the start (without a cue)
    std::optional<int> upstream;   // the port of the server to forward to
    std::string cue;               // misbehaving from the request that holds it
  };

  explicit MisbehavingServer(Misbehaviour what, int bad_links = 1);
  MisbehavingServer(Misbehaviour what, Options options);
  ~MisbehavingServer();
  MisbehavingServer(const MisbehavingServer&) = delete;
  MisbehavingServer& operator=(const MisbehavingServer&) = delete;

  int port() const { return port_; }
  // Links accepted so far.
  int links() const { return accepted_.load(); }
  // Whether the cue has come.
  bool cued() const { return cued_.load(); }

 private:
  void accept_loop();
  // Misbehaves on `fd`, whose request (if any came) is `line`.
  void misbehave(int fd, std::string line);
  // Serves `fd` until it ends or the cue comes (then misbehaves).
  void serve(int fd);
  void forward(int fd);
  // Waits until `fd` has something to read (true) or the server ends.
  bool readable(int fd) const;
  // Reads up to and with the next line break (false at the link's end).
  bool read_line(int fd, std::string& line) const;

  Misbehaviour what_;
  Options options_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // readable once the server ends
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> cued_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::thread> links_;
};

}  // namespace test_support
