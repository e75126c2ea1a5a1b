// Serves a ServerCore over TCP: one JSON message per line (wire.hpp), one
// thread per link, answers in request order. It listens on every address of
// its host, all on one port (start()); its limits hold for the links of all
// of them together.
//
// The rules every link lives by:
// - Answers go out as they are made (kBatch), and a link whose client does
//   not take them is read no further: a link holds its unread request line
//   and at most kBatch bytes and one answer more.
// - An answer counts against max_unsent from when it is made until its
//   client takes it; one of Session::kRoomFrom bytes or more asks for room
//   first, where every request passes (ServerCore::dispatch, Session::room),
//   and none is made for a client that has gone (Session::gone).
// - When the links would hold more than max_unsent, those whose clients are
//   not taking their answers (nothing acknowledged within taking_within) are
//   closed, the longest untaken first. A client that keeps taking keeps its
//   link; an answer larger than max_unsent goes out once no other link holds
//   any.
// - At most max_connections links are served. A new one takes the place of
//   a link whose client has gone, else of the link that has waited longest
//   on its client (kMakeRoomAfter at least; never one whose client is taking,
//   nor one with a task its client began and has not ended).
// - The requests the links hold are bounded together by max_unserved: each
//   byte read of a request line counts twice (its text, and as much again
//   for its parsed form), and what reading it builds beyond that counts as
//   it is built (wire_read.hpp's Building), until its answer is made or
//   its link ends. A line under
//   Session::kRoomFrom bytes is always read; a larger one that would pass
//   the bound waits for room (its link reads no more), except the large
//   request begun first, which reads on (so does the building of its
//   parsed form, under the same rule, until its method runs; what its
//   method opens of its arguments counts without waiting, one request at a
//   time under the core's lock); a wait ends with room to read on,
//   the link's end, the stop, or room_wait after it began, with a refusal
//   (room given back that is not enough, as a small request served beside
//   it, does not lengthen it).
// - A link that waits idle_timeout on its client is closed.
// - A link that the server closes itself leaves its task running, unless the
//   answer to the task's start never reached the client; only a link that its
//   client ended tells the core (ServerCore::link_closed).
//
// Errors, answered on the link:
// - a line that is no request (id none): the link goes on;
// - a line longer than max_line, once that much has come: "update(): request
//   line longer than 1000 bytes (the server's --max-line-bytes; start it with
//   a larger one to take such a line)", with the id and method when its
//   head shows them; its rest is dropped as it comes (drop_gap, drop_time);
// - no room for an answer and no link to close: a MemoryError naming
//   --max-unsent-bytes, the request not served (a task's start asks before
//   the task starts, for the most its answer may take);
// - no room for a request within room_wait: a MemoryError naming
//   --max-unserved-bytes; the rest of its line is dropped, the link goes on;
//   the same for its parsed form, once its line was read whole;
// - a new link with no place or no thread to serve it: the words why, then
//   the link is closed; a link closed to make room is told so;
// - idle_timeout while waiting for a request (id none): the words why, then
//   the close.
// A link closed for the answers it held is told nothing. A client of this
// system opens a new link at its next request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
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
  // --max-unsent-bytes, --max-unserved-bytes and --idle-timeout), set
  // before start().
  static constexpr std::size_t kDefaultMaxLine = std::size_t{64} << 20;
  static constexpr std::size_t kDefaultMaxConnections = 64;
  static constexpr std::size_t kDefaultMaxUnsent = std::size_t{1} << 30;
  static constexpr std::size_t kDefaultMaxUnserved = std::size_t{1} << 30;
  static constexpr std::chrono::seconds kDefaultIdleTimeout{300};
  std::size_t max_line = kDefaultMaxLine;
  std::size_t max_connections = kDefaultMaxConnections;
  std::size_t max_unsent = kDefaultMaxUnsent;
  std::size_t max_unserved = kDefaultMaxUnserved;
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
  // How the rest of a line too long to read is dropped: while it keeps
  // coming, with at most drop_gap between two reads, and for at most
  // drop_time after the answer.
  std::chrono::milliseconds drop_gap{5000};
  std::chrono::milliseconds drop_time{30000};
  // How long a read past max_unserved waits for room, from the start of
  // its wait.
  static constexpr std::chrono::seconds kWaitForRoom{60};
  std::chrono::milliseconds room_wait = kWaitForRoom;

  // Answers sent together while more request lines wait.
  static constexpr std::size_t kBatch = std::size_t{64} << 10;
  // How long a link waits on its client before it may be closed to serve a
  // new link.
  static constexpr std::chrono::seconds kMakeRoomAfter{1};
  // A client that took some of its answers this recently is taking them.
  static constexpr std::chrono::seconds kTakingWithin{1};
  // (For tests on a machine too busy to run a client every second: a
  // longer time in which a client that took some of its answers is taking.)
  std::chrono::milliseconds taking_within = kTakingWithin;
  // How often a link whose client has not taken all it was sent looks
  // whether its client took more.
  static constexpr std::chrono::milliseconds kLookForTaking{200};

  // The links being served: neither ended nor shut down by the server.
  std::size_t links_served();
  // The bytes of answers that all links hold, made and not yet taken by
  // their clients, and being made.
  std::size_t held_bytes();
  // The most they held at once since the start, or since the last call
  // `anew` (which starts again from what they hold now).
  std::size_t most_held_bytes(bool anew = false);
  // The bytes that all links hold of requests read and not yet served (each
  // byte counted twice, as above), and their most, as for answers.
  std::size_t unserved_bytes();
  std::size_t most_unserved_bytes(bool anew = false);
  // The reads that wait for room now.
  std::size_t reads_waiting_for_room();

  // For tests: called on a link's thread, with its descriptor, once the
  // server has decided to close the link itself (after its idle time, after
  // a line too long) and before it looks at whose end the link's is.
  std::function<void(int fd)> closing_itself;
  // For tests: called before each try to start a new link's thread; a
  // std::system_error that it throws counts as a thread that could not
  // start.
  std::function<void()> starting_link;

 private:
  struct Link {
    int fd = -1;  // -1 once the link has closed it (under mu_)
    std::thread thread;
    bool done = false;     // under mu_
    // Shut down by the server (to make room, for what it held), not ended
    // yet (under mu_).
    bool closing = false;
    // Shut down by the server (to make room, for what it held, at its stop),
    // set before the shutdown (under mu_): the end that the link then reads
    // is the server's own. `left`: its client had ended it before.
    bool shut = false;
    bool left = false;
    // Whether the link read its end or a reset, and whether the server
    // ends it for the link's own reasons (its idle time, a line too long)
    // (its own thread only).
    bool ended = false;
    bool closed_itself = false;
    // Since when the link waits on its client (steady-clock ticks), or
    // kAtWork, or kClosedToMakeRoom once the acceptor took it.
    std::atomic<std::int64_t> waiting_since{0};
    // The task that its client began on it and has not asked to end on it
    // yet (0: none): the link is not closed to serve a new one while its
    // client measures that task, so that the task's end finds it.
    std::atomic<std::int64_t> task_open{0};
    // Whether that wait is for a request (rather than for the client to
    // take an answer).
    std::atomic<bool> reading{false};
    // Bytes of its answers made and not yet taken by its client, bytes that
    // its request asked room for (being made), and since when its client
    // has taken none of them (steady-clock ticks: its last take, or when
    // the oldest of them was made). Under mu_.
    std::size_t held = 0;
    std::size_t making = 0;
    std::int64_t untaken_since = 0;
    // When its client's system last acknowledged more of what it was sent,
    // as the link waited for it to (steady-clock ticks; under mu_).
    std::int64_t acked_at = 0;
    // Its own thread's: the method of the request it answers (for the words
    // of a refusal), the bytes of answers made in all, and the task whose
    // start it answered last, with the bytes made up to the end of that
    // answer (0: none).
    std::string asking;
    std::uint64_t made_total = 0;
    std::int64_t begun = 0;
    std::uint64_t begun_until = 0;
    // Bytes counted for its requests read and not yet served, and since when
    // it holds them (steady-clock ticks, 0: none). Under mu_.
    std::size_t unserved = 0;
    std::int64_t unserved_since = 0;
  };
  enum class Wait { ready, timed_out, closed_to_make_room };
  enum class Room { taken, refused, ended };
  struct Serving;

  void accept_loop();
  // Serves a link just accepted, or turns it away (never waiting under the
  // lock: a link's thread that cannot start yet is tried again outside it).
  void admit(int fd);
  // The links that have ended, taken out of links_ (under mu_), and their
  // threads joined (outside it).
  std::list<Link> take_ended();
  static void join_all(std::list<Link>& links);
  // Closes the links whose clients have gone. Under mu_.
  void close_gone();
  // Stops the server when held_ is not what the links count (their held
  // and making). Under mu_.
  void check_held() const;
  // Closes the link that has waited longest on its client, at least
  // kMakeRoomAfter; false when there is none. Under mu_.
  bool make_room();

  // A link's thread: rounds of read_more, answer_lines, refuse_unread_line
  // and send_made until one says the link ends, then end_link.
  void serve(Link& link);
  // Reads what comes next (or drops it, within a line too long to read);
  // false when the link ends (its client ended it, it timed out, or it was
  // closed to make room).
  bool read_more(Serving& s);
  // The end of a link on which the server waited idle_timeout for its client.
  void timed_out(Serving& s);
  // Answers every whole line read; false when the link ends.
  bool answer_lines(Serving& s);
  // Refuses a line that grew past max_line before it ended, and drops its
  // rest as it comes.
  bool refuse_unread_line(Serving& s);
  // Counts an answer just made and holds it to be sent, sending what it
  // holds once that is a batch; false when the link ends.
  bool hold(Serving& s, std::string made);
  // Sends what the link holds.
  bool send_made(Serving& s);
  // What ends a link: the core told of it (or of a task's start never
  // taken), its room given back, its descriptor closed.
  void end_link(Serving& s);
  // Until the link's descriptor shows `events` (or an error or its end), at
  // most until `until`.
  Wait wait_on_client(Link& link, short events, std::chrono::steady_clock::time_point until);
  // A read that waits for its client's bytes in the read itself, for at
  // most the link's receive timeout (idle_timeout): what recv gives, and in
  // `w` how the wait ended.
  ssize_t read_waiting(Link& link, char* buffer, std::size_t size, Wait& w);
  // Sends and clears `answers`; false when the link is to end (broken, its
  // client took nothing for idle_timeout, or it was closed to make room).
  bool send_answers(Link& link, std::string& answers);
  // The answer line to one request line; none when the request's client
  // has gone before its answer was made (ClientGone).
  std::optional<std::string> answer(Serving& s, std::string_view line);
  // Room for `bytes` of an answer that the link is about to make (its
  // session's room): MemoryError when there is none.
  void room_for(Link& link, std::size_t bytes);
  // Counts an answer that the link has just made (in place of the room it
  // asked for), and closes links whose clients are not taking theirs while
  // all of them hold more than max_unsent.
  void count_made(Link& link, std::size_t bytes);
  // Closes links other than `link` that hold answers their clients are not
  // taking, the longest untaken first, until all links hold at most
  // max_unsent + `more`. Under mu_.
  void close_untaken(Link& link, std::size_t more);
  // Bytes of the link's answers that its client took.
  void count_taken(Link& link, std::size_t bytes);
  // Its client took some of what it was sent.
  void taking(Link& link);
  // Shuts the link down for the server's own reasons. Under mu_.
  void shut_down(Link& link);
  // The error answer line to a request line too long to read, from its head.
  std::string line_too_long(std::string_view head) const;
  // Room for `counted` bytes more of the link's request (twice what it
  // reads of its line, or what building its parsed form takes beyond
  // that), waited for as above: taken, refused (nothing taken), or the
  // link ends.
  Room room_to_read(Link& link, std::size_t counted);
  // Counts `counted` bytes without waiting.
  void count_read(Link& link, std::size_t counted);
  // Gives back `counted` bytes of the link's requests (all of them for
  // SIZE_MAX), once they are served or dropped.
  void served(Link& link, std::size_t counted);
  // Room for `bytes` more of the parsed form of the request `line` that the
  // link answers (waiting for it while `may_wait`): MemoryError when none
  // comes, ClientGone when the link ends meanwhile.
  void room_to_build(Serving& s, std::string_view line, std::size_t bytes, bool may_wait);
  // The words of a refusal for want of room to read a request, whose line
  // begins with `head` and would take `counted` bytes, beside the `others`
  // that other links hold; `whole`: its line was read whole.
  std::string no_room(std::string_view head, std::size_t counted, std::size_t others, bool whole) const;
  // Refuses the request line whose start the link holds, for want of room
  // to read it, and drops it (its rest as that of a line too long).
  bool refuse_for_room(Serving& s, std::string_view came);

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
  // The total of the links' `held` and `making`, and its most (under mu_).
  std::size_t held_ = 0;
  std::size_t most_held_ = 0;
  // The total of the links' `unserved`, its most, and the reads that wait
  // for room (under mu_); room given back is told to those reads.
  std::size_t unserved_ = 0;
  std::size_t most_unserved_ = 0;
  std::size_t reads_waiting_ = 0;
  std::condition_variable room_given_;
};

}  // namespace platform::razud
