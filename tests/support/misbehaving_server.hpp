// Servers that do not keep to the razud protocol, each on a loopback port
// of its own, for the tests and benchmarks of the client's waits.
//
// The first `bad_links` links a server accepts misbehave as it is told; each
// later one is served as a server would: every request line is answered
// {"id": <its id>, "result": "served"}. What a bad link does:
//   never_reads      accepts and reads nothing;
//   never_answers    reads every request and answers none;
//   half_answer      reads a request, sends the first half of its answer and
//                    sends no more;
//   shuts_writing    reads a request and shuts the link down for writing
//                    only (it goes on reading);
//   closes_mid_answer reads a request, sends half its answer and closes;
//   garbage          reads a request and answers a line that is no answer;
//   refuses_line     answers an error to a request line longer than
//                    kRefusedLineBytes once that much of it came, as the
//                    stand-in does, and closes the link at once.
// A link's thread ends at the server's end (or when its peer closes it).
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

enum class Misbehaviour { never_reads, never_answers, half_answer, shuts_writing, closes_mid_answer, garbage, refuses_line };

struct MisbehaviourName {
  Misbehaviour what;
  const char* name;
};
// Every misbehaviour with its name, in the order above.
const std::vector<MisbehaviourName>& misbehaviours();

class MisbehavingServer {
 public:
  static constexpr std::size_t kRefusedLineBytes = 1 << 16;

  explicit MisbehavingServer(Misbehaviour what, int bad_links = 1);
  ~MisbehavingServer();
  MisbehavingServer(const MisbehavingServer&) = delete;
  MisbehavingServer& operator=(const MisbehavingServer&) = delete;

  int port() const { return port_; }
  // Links accepted so far.
  int links() const { return accepted_.load(); }

 private:
  void accept_loop();
  void misbehave(int fd);
  void serve(int fd);
  // Waits until `fd` has something to read (true) or the server ends.
  bool readable(int fd) const;
  // Reads up to and with the next line break (false at the link's end).
  bool read_line(int fd, std::string& line) const;

  Misbehaviour what_;
  int bad_links_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // readable once the server ends
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::thread> links_;
};

}  // namespace test_support
