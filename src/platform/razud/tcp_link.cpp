// Serving one link of a TcpServer: its requests read as they come, each
// line answered, a line too long to read refused, and the answers sent as
// its client takes them.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "base/heap.hpp"
#include "base/json_scan.hpp"
#include "base/text.hpp"
#include "platform/razud/link_acks.hpp"
#include "platform/razud/socket_io.hpp"
#include "platform/razud/tcp_server.hpp"
#include "platform/razud/tcp_server_detail.hpp"
#include "platform/razud/wire.hpp"
#include "platform/razud/wire_read.hpp"

namespace platform::razud {

using tcp_detail::Clock;
using tcp_detail::kAtWork;
using tcp_detail::kClosedToMakeRoom;
using tcp_detail::method_of;
using tcp_detail::seconds_of;
using tcp_detail::ticks;

// What a link's thread keeps as it serves the link.
struct TcpServer::Serving {
  explicit Serving(Link& l) : link(l) {}
  Link& link;
  Session session;
  // Request bytes read and not answered yet, and how far they were looked
  // through for the end of a line.
  std::string buffer;
  std::size_t scanned = 0;
  // Answers made and not sent yet, and whether any was made since the last
  // read.
  std::string answers;
  bool answered = false;
  // While the rest of a line too long to read is dropped: until when it
  // may take.
  std::optional<Clock::time_point> dropping;
  // Whether a read waits in the read itself (for at most idle_timeout).
  bool read_waits = false;
  // What building the parsed form of the request it answers counted
  // beyond its line's two counts (given back with them).
  std::size_t built = 0;
  char chunk[65536];
};

namespace tcp_detail {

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

}  // namespace tcp_detail

std::string TcpServer::line_too_long(std::string_view head) const {
  const std::string method = method_of(head);
  return wire::encode_error(wire::request_id(head), "ValueError",
                            (method.empty() ? std::string() : method + "(): ") + "request line longer than " +
                                std::to_string(max_line) +
                                " bytes (the server's --max-line-bytes; start it with a larger one to take such a "
                                "line)") +
         "\n";
}

TcpServer::Wait TcpServer::wait_on_client(Link& link, short events, Clock::time_point until) {
  const bool reading = events == POLLIN;
  link.reading.store(reading);
  link.waiting_since.store(ticks(Clock::now()));
  // Waiting for its client to take its answers, the link looks whether the
  // client took more of what it was sent: a client that reads slowly frees
  // room for the link's next send only after many reads.
  std::int64_t acked = reading ? -1 : acknowledged_bytes(link.fd);
  Wait outcome = Wait::ready;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const long long slice = acked < 0 ? left : std::min<long long>(left, kLookForTaking.count());
    // Looked at once more when the time is up: a thread that ran late
    // never takes a client whose bytes are waiting for one that sent none.
    pollfd p{link.fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(slice, 0, 1 << 30)));
    // An error of the descriptor is told by the call on it that follows.
    if (n > 0 || (n < 0 && errno != EINTR)) break;
    if (acked >= 0) {
      if (const std::int64_t now = acknowledged_bytes(link.fd); now > acked) {
        taking(link);
        until = Clock::now() + idle_timeout;
        acked = now;
        continue;
      }
    }
    if (n == 0 && left <= 0) {
      outcome = Wait::timed_out;
      break;
    }
  }
  if (link.waiting_since.exchange(kAtWork) == kClosedToMakeRoom) return Wait::closed_to_make_room;
  return outcome;
}

ssize_t TcpServer::read_waiting(Link& link, char* buffer, std::size_t size, Wait& w) {
  link.reading.store(true);
  link.waiting_since.store(ticks(Clock::now()));
  // Woken by its client's bytes or end, by the timeout, or by a shutdown of
  // ours (the link closed to make room, or the server's stop).
  const ssize_t n = ::recv(link.fd, buffer, size, 0);
  const int error = errno;
  w = Wait::ready;
  if (link.waiting_since.exchange(kAtWork) == kClosedToMakeRoom) {
    w = Wait::closed_to_make_room;
  } else if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
    w = Wait::timed_out;
  }
  errno = error;
  return n;
}

bool TcpServer::send_answers(Link& link, std::string& answers) {
  std::string_view rest = answers;
  while (!rest.empty()) {
    const ssize_t n = ::send(link.fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      count_taken(link, static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      link.ended = true;
      return false;
    }
    // The client takes its answers as it reads: the link reads nothing more
    // of it meanwhile.
    const Wait w = wait_on_client(link, POLLOUT, Clock::now() + idle_timeout);
    if (w == Wait::timed_out) {
      link.closed_itself = true;
      spdlog::info("closed a link whose client took none of its answers for {} s (--idle-timeout)",
                   seconds_of(idle_timeout));
    }
    if (w != Wait::ready) return false;
  }
  // What a long answer took is given back once it is sent.
  answers.clear();
  if (answers.capacity() > kBatch * 4) answers.shrink_to_fit();
  return true;
}

void TcpServer::room_to_build(Serving& s, std::string_view line, std::size_t bytes, bool may_wait) {
  Link& link = s.link;
  if (!may_wait) {
    count_read(link, bytes);
    s.built += bytes;
    return;
  }
  const Room room = room_to_read(link, bytes);
  if (room == Room::ended) throw ClientGone();
  if (room == Room::refused) {
    std::size_t counted = 0;
    std::size_t others = 0;
    {
      const std::lock_guard lock(mu_);
      counted = link.unserved + bytes;
      others = unserved_ - link.unserved;
    }
    spdlog::info("refused a request whose parsed form would take {} bytes so far, with no room for it within "
                 "--max-unserved-bytes ({} bytes) for {} s",
                 counted, max_unserved, seconds_of(room_wait));
    throw base::MemoryError(no_room(line, counted, others, true));
  }
  s.built += bytes;
}

std::optional<std::string> TcpServer::answer(Serving& s, std::string_view line) {
  Link& link = s.link;
  base::Value id;
  std::string method;
  std::string out;
  link.asking.clear();
  // What reading the request builds counts beside the two counts of its
  // line; what passes them asks for room, waited for as for a read while
  // the line is read, and taken without waiting while its method runs
  // (under the core's lock, which the requests that would give room back
  // need).
  wire::detail::Building building;
  building.max_entries = core_->entry_limit();
  building.counted = line.size();
  bool may_wait = true;
  building.room = [&](std::size_t bytes) { room_to_build(s, line, bytes, may_wait); };
  const wire::detail::BuildingScope building_here(building);
  try {
    wire::Request req = wire::decode_request(line);
    may_wait = false;
    id = req.id;
    method = req.method;
    link.asking = method;
    // (A large result that the core does not keep becomes its line in place.)
    base::Value result = core_->call(req.method, std::move(req.args), std::move(req.kwargs), s.session);
    out = wire::encode_result(id, std::move(result), s.session.room_given());
  } catch (const ClientGone&) {
    // Nobody waits for the answer: it is not made.
    return std::nullopt;
  } catch (const base::Error& e) {
    if (id.is_none()) id = wire::request_id(line);
    out = wire::encode_error(id, e.kind(), e.message());
  } catch (const std::bad_alloc&) {
    // What the request held is freed by now (a change is rolled back),
    // and goes back to the system: the next request may need it in
    // blocks of other sizes.
    base::release_freed_memory();
    spdlog::warn("a request ({}) ran out of memory", method.empty() ? "unread" : method);
    out = wire::encode_error(id, "MemoryError",
                             (method.empty() ? std::string("the request") : base::repr_text(method)) + ": " +
                                 base::kOutOfMemory +
                                 " on the measurement server; the request failed, and the server goes on serving");
  } catch (const std::exception& e) {
    if (id.is_none()) id = wire::request_id(line);
    out = wire::encode_error(id, "RuntimeError", e.what());
  }
  out.push_back('\n');
  return out;
}

void TcpServer::serve(Link& link) {
  Serving s(link);
  s.session.room = [this, &link](std::size_t bytes) { room_for(link, bytes); };
  s.session.gone = [fd = link.fd] { return link_reset(fd); };
  const auto idle_us = std::chrono::duration_cast<std::chrono::microseconds>(idle_timeout).count();
  const timeval idle{static_cast<time_t>(idle_us / 1'000'000), static_cast<suseconds_t>(idle_us % 1'000'000)};
  s.read_waits = idle_us > 0 && ::setsockopt(link.fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) == 0;
  // Each round reads what came, answers the lines that it completes,
  // refuses a line too long to read and sends what was made.
  while (read_more(s) && answer_lines(s) && refuse_unread_line(s) && send_made(s)) {
    // What a long line or a burst of large answers took is given back.
    constexpr std::size_t kKept = std::size_t{1} << 20;
    if (s.buffer.capacity() > kKept && s.buffer.size() < s.buffer.capacity() / 4) s.buffer.shrink_to_fit();
    if (std::exchange(s.answered, false)) base::release_freed_memory_after_growth();
  }
  end_link(s);
}

bool TcpServer::read_more(Serving& s) {
  Link& link = s.link;
  while (true) {
    const Clock::time_point now = Clock::now();
    if (s.dropping && now >= *s.dropping) {
      link.closed_itself = true;
      spdlog::info("closed a link whose client went on past {} s with the rest of a request line too long to read",
                   seconds_of(drop_time));
      return false;
    }
    Wait w = Wait::ready;
    ssize_t n = -1;
    if (s.read_waits && !s.dropping) {
      n = read_waiting(link, s.chunk, sizeof s.chunk, w);
    } else {
      w = wait_on_client(link, POLLIN, s.dropping ? std::min(now + drop_gap, *s.dropping) : now + idle_timeout);
      if (w == Wait::ready) n = ::recv(link.fd, s.chunk, sizeof s.chunk, MSG_DONTWAIT);
    }
    if (w == Wait::closed_to_make_room) return false;
    if (w == Wait::timed_out) {
      timed_out(s);
      return false;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      link.ended = true;
      return false;
    }
    const std::string_view came(s.chunk, static_cast<std::size_t>(n));
    if (!s.dropping) {
      const Room room = room_to_read(link, 2 * came.size());
      if (room == Room::taken) {
        s.buffer.append(came);
        return true;
      }
      if (room == Room::ended || !refuse_for_room(s, came)) return false;
    }
    const std::size_t end = came.find('\n');
    if (end == std::string_view::npos) continue;
    // The line has ended: what follows it is read as usual.
    s.dropping.reset();
    count_read(link, 2 * (came.size() - end - 1));
    s.buffer.assign(came.substr(end + 1));
    s.scanned = 0;
    return true;
  }
}

void TcpServer::timed_out(Serving& s) {
  s.link.closed_itself = true;
  if (s.dropping) {
    spdlog::info("closed a link whose client {} the rest of a request line too long to read",
                 Clock::now() >= *s.dropping ? "went on past " + seconds_of(drop_time) + " s with"
                                             : "paused " + seconds_of(drop_gap) + " s within");
    return;
  }
  // Its client is told why (if it reads at all).
  const std::string words = wire::encode_error(base::Value(), "ConnectionError",
                                               "the server closed this link: nothing came on it for " +
                                                   seconds_of(idle_timeout) + " s (its --idle-timeout)") +
                            "\n";
  [[maybe_unused]] const ssize_t sent = ::send(s.link.fd, words.data(), words.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool TcpServer::answer_lines(Serving& s) {
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.buffer.find('\n', std::max(start, s.scanned));
    if (nl == std::string::npos) break;
    std::string_view line(s.buffer.data() + start, nl - start);
    const std::size_t read = nl + 1 - start;
    start = nl + 1;
    s.scanned = start;
    bool open = true;
    if (line.size() > max_line) {
      // Come whole (a little beyond the limit): refused, and the link goes on.
      served(s.link, 2 * read);
      open = hold(s, line_too_long(line.substr(0, max_line)));
    } else {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") == std::string_view::npos) {
        served(s.link, 2 * read);
        continue;
      }
      std::optional<std::string> made = answer(s, line);
      served(s.link, 2 * read + std::exchange(s.built, 0));
      if (!made) {
        // Its client has gone (its link was reset): the link ends as its
        // client ended it, and nothing after that request is served.
        send_made(s);
        s.link.ended = true;
        return false;
      }
      open = hold(s, std::move(*made));
    }
    if (!open) return false;
  }
  s.buffer.erase(0, start);
  s.scanned = s.buffer.size();
  return true;
}

bool TcpServer::refuse_unread_line(Serving& s) {
  if (s.buffer.size() <= max_line) return true;
  // A line that is not read: refused at once (the answer names the request
  // when its id came before the limit), and its rest is dropped as it comes.
  std::string refusal = line_too_long(std::string_view(s.buffer).substr(0, max_line));
  s.buffer.clear();
  s.scanned = 0;
  served(s.link, std::numeric_limits<std::size_t>::max());
  s.dropping = Clock::now() + drop_time;
  return hold(s, std::move(refusal));
}

std::string TcpServer::no_room(std::string_view head, std::size_t counted, std::size_t others, bool whole) const {
  const std::string method = method_of(head.substr(0, std::min(head.size(), max_line)));
  return (method.empty() ? std::string() : method + "(): ") + "reading its request takes " + std::to_string(counted) +
         " bytes so far (its text, and " +
         (whole ? "its parsed form as far as it is built" : "as much again for its parsed form") +
         "), and with the " + std::to_string(others) +
         " bytes of requests that other links hold, the server would pass its --max-unserved-bytes (" +
         std::to_string(max_unserved) + " bytes); no room came for " + seconds_of(room_wait) +
         " s: the request was not served" + (whole ? "" : " (the rest of its line is dropped)") +
         ": ask again once they have been served";
}

bool TcpServer::refuse_for_room(Serving& s, std::string_view came) {
  Link& link = s.link;
  const std::string_view head = s.buffer.empty() ? came : std::string_view(s.buffer);
  std::size_t counted = 0;
  std::size_t others = 0;
  {
    const std::lock_guard lock(mu_);
    counted = link.unserved + 2 * came.size();
    others = unserved_ - link.unserved;
  }
  std::string refusal =
      wire::encode_error(wire::request_id(head.substr(0, std::min(head.size(), max_line))), "MemoryError",
                         no_room(head, counted, others, false)) +
      "\n";
  spdlog::info("refused a request of {} bytes so far, with no room for it within --max-unserved-bytes ({} bytes) for "
               "{} s",
               counted / 2, max_unserved, seconds_of(room_wait));
  s.buffer.clear();
  s.scanned = 0;
  served(link, std::numeric_limits<std::size_t>::max());
  s.dropping = Clock::now() + drop_time;
  return hold(s, std::move(refusal));
}

bool TcpServer::hold(Serving& s, std::string made) {
  Link& link = s.link;
  count_made(link, made.size());
  link.made_total += made.size();
  if (s.session.begun != 0) {
    link.begun = s.session.begun;
    link.begun_until = link.made_total;
    link.task_open.store(s.session.begun);
  }
  if (s.session.ended != 0 && s.session.ended == link.task_open.load()) link.task_open.store(0);
  s.answered = true;
  // Answers go out as they are made, small ones a few together: a large
  // one goes alone, never copied.
  if (!s.answers.empty() && s.answers.size() + made.size() > kBatch && !send_answers(link, s.answers)) return false;
  if (s.answers.empty()) {
    s.answers = std::move(made);
  } else {
    s.answers += made;
  }
  return s.answers.size() < kBatch || send_answers(link, s.answers);
}

bool TcpServer::send_made(Serving& s) { return s.answers.empty() || send_answers(s.link, s.answers); }

void TcpServer::end_link(Serving& s) {
  Link& link = s.link;
  const int fd = link.fd;
  // A link whose client ended it waits for nothing more from it, as one
  // that waits for a request: it holds no place while it ends.
  if (link.ended) {
    link.reading.store(true);
    link.waiting_since.store(ticks(Clock::now()));
  }
  if (link.closed_itself && closing_itself) closing_itself(fd);
  // The answer to the task's start that it made last, unless its client's
  // system has it (bytes reach it in order).
  std::int64_t untaken = 0;
  if (link.begun != 0) {
    const std::int64_t acked = acknowledged_bytes(fd);
    if (acked < 0 || static_cast<std::uint64_t>(acked) < link.begun_until) untaken = link.begun;
  }
  // Only a link that its client ended tells the core: an end that the link
  // read after the server shut it down itself is the server's (the flag is
  // set before that shutdown, under the lock taken here). A task whose
  // start never reached its client ends either way.
  bool theirs = false;
  bool stopping = false;
  {
    const std::lock_guard lock(mu_);
    stopping = stopping_;
    theirs = !stopping && (link.left || (link.ended && !link.shut));
    held_ -= link.held + link.making;
    link.held = link.making = 0;
    check_held();
  }
  served(link, std::numeric_limits<std::size_t>::max());
  if (theirs) {
    core_->link_closed(s.session);
  } else if (untaken != 0 && !stopping) {
    core_->start_untaken(untaken);
  }
  // What a burst of large answers took goes back to the system once its
  // links have ended.
  s.answers = std::string();
  s.buffer = std::string();
  base::release_freed_memory_after_growth();
  // Closed at once, under the lock that stop() takes to shut links down, so
  // that its number is not shut down again once another link holds it.
  const std::lock_guard lock(mu_);
  ::close(link.fd);
  link.fd = -1;
  link.done = true;
}

}  // namespace platform::razud
