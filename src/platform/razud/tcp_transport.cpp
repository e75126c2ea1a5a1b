// The client's persistent TCP link to a razud server (tcp_transport of
// client.hpp; its waits and its errors are described there).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/text_head.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/client_detail.hpp"
#include "platform/razud/name_lookup.hpp"
#include "platform/razud/socket_io.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

using base::Value;

namespace {

// While a call_while's `meanwhile` runs on this thread: whether its answer
// has come (see answer_has_come).
thread_local const std::function<bool()>* t_answer_probe = nullptr;

struct AnswerProbe {
  explicit AnswerProbe(const std::function<bool()>& probe) : saved(std::exchange(t_answer_probe, &probe)) {}
  ~AnswerProbe() { t_answer_probe = saved; }
  AnswerProbe(const AnswerProbe&) = delete;
  AnswerProbe& operator=(const AnswerProbe&) = delete;
  const std::function<bool()>* saved;
};

class TcpTransport : public Transport {
 public:
  explicit TcpTransport(Address a) : address_(std::move(a)) {}
  ~TcpTransport() override {
    {
      const std::lock_guard owed(owed_mu_);
      ending_ = true;
    }
    owed_cv_.notify_all();
    if (owed_thread_.joinable()) owed_thread_.join();
    drop();
  }

  std::string server_key() const override { return "tcp:" + address_.host + ":" + std::to_string(address_.port); }

  std::vector<Outcome> call_together(const std::vector<Request>& requests) override {
    // The lines one after another, and where each begins: a link turned
    // away after some of them were answered asks the rest again.
    std::string lines;
    std::vector<std::size_t> starts;
    std::vector<std::int64_t> ids;
    starts.reserve(requests.size());
    ids.reserve(requests.size());
    for (const auto& r : requests) {
      if (r.method == "login") return Transport::call_together(requests);  // answered here at times
      ids.push_back(++next_id_);
      starts.push_back(lines.size());
      lines += wire::encode_request(ids.back(), r.method, r.args, r.kwargs);
      lines += '\n';
    }
    if (requests.empty()) return {};
    PeerWait wait(request_timeout());
    const auto lock = hold_link(wait, requests.front().method);
    std::vector<Outcome> out;
    out.reserve(requests.size());
    asked(wait, [&] {
      const std::size_t from = out.size();
      ensure_link(wait);
      send_request(wait, std::string_view(lines).substr(starts[from]), requests[from].method);
      for (std::size_t i = from; i < requests.size(); ++i) {
        wire::Answer a = read_answer(wait, ids[i], requests[i].method, wire::ResultForm::Whole);
        out.push_back(Outcome{a.ok, std::move(a.result), std::move(a.kind), std::move(a.message)});
      }
    });
    return out;
  }

  Value call_while(std::string_view method, const base::List& args, const std::function<void()>& meanwhile,
                   wire::ResultForm form) override {
    const std::int64_t id = ++next_id_;
    const std::string line = wire::encode_request(id, method, args, base::Dict{}) + "\n";
    PeerWait wait(request_timeout());
    std::unique_lock lock = hold_link(wait, method);
    // One answer is awaited at a time; another waits as call does.
    if (awaited_ != 0) {
      lock.unlock();
      return Transport::call_while(method, args, meanwhile, form);
    }
    asked(wait, [&] {
      ensure_link(wait);
      send_request(wait, line, method);
    });
    awaited_ = id;
    awaited_form_ = form;
    awaited_lost_ = false;
    awaited_refused_.reset();
    lock.unlock();
    {
      // A look at the link, nothing read: the answer (or the start of it)
      // is waiting there, or another request read it and kept it. A link
      // in use by another request meanwhile tells nothing.
      const std::function<bool()> probe = [this] {
        std::unique_lock look(mu_, std::try_to_lock);
        if (!look.owns_lock()) return false;
        if (kept_ || awaited_lost_ || !buffer_.empty()) return true;
        pollfd p{fd_, POLLIN, 0};
        return fd_ >= 0 && ::poll(&p, 1, 0) > 0;
      };
      const AnswerProbe in_scope(probe);
      run_meanwhile(meanwhile);
    }
    try {
      lock = hold_link(wait, method);
    } catch (...) {
      // The link is no longer awaited for this answer (whoever holds it
      // ends within its own time). Should the answer not have come yet, no
      // other request was answered on the link since: it is closed, so
      // that the server knows its client gave up on the request (a task
      // that it started is ended; see ServerCore::link_closed). A task's
      // start that another request read meanwhile is cancelled here.
      std::optional<std::int64_t> unheard;
      base::Dict began_on;
      {
        const std::lock_guard forget(mu_);
        if (awaited_ == id) {
          if (!kept_ && !awaited_lost_) drop();
          if (kept_ && kept_->ok && method == "task_begin" && kept_->result.is_dict()) {
            const Value* tid = kept_->result.as_dict().find_text("tid");
            if (tid && tid->is_int()) unheard = tid->as_int();
            // (The run it began on: no other run's task of that id is cancelled.)
            const Value* run = kept_->result.as_dict().find_text("run");
            if (run && run->is_text()) began_on.set(Value("run"), *run);
          }
          awaited_ = 0;
          kept_.reset();
          awaited_lost_ = false;
          awaited_refused_.reset();
        }
      }
      if (unheard) cancel_unheard(*unheard, began_on);
      throw;
    }
    std::optional<wire::Answer> kept = std::exchange(kept_, std::nullopt);
    // The server turned away the link that the request went on before it
    // read it, and another request heard so: the request is asked again.
    std::optional<TurnedAway> refused = std::exchange(awaited_refused_, std::nullopt);
    const bool gone = awaited_lost_;
    awaited_ = 0;
    awaited_lost_ = false;
    if (!kept && gone && !refused) {
      throw UnansweredError<base::ConnectionError>("lost the link to the razud server at " + where(address_) +
                                                   " before it answered " + base::repr_text(method));
    }
    wire::Answer a;
    if (kept) {
      a = std::move(*kept);
    } else {
      bool out = !refused;  // the request is on the link
      a = asked(
          wait,
          [&] {
            if (!std::exchange(out, false)) {
              ensure_link(wait);
              send_request(wait, line, method);
            }
            return read_answer(wait, id, method, form);
          },
          std::move(refused));
    }
    if (!a.ok) wire::throw_error(a.kind, a.message);
    if (method == "task_begin" && fd_ >= 0) learn_run(a.result);
    return std::move(a.result);
  }

  void check_server() override {
    std::unique_lock lock(mu_, std::try_to_lock);
    // A link in use is looked after by the request on it.
    if (!lock.owns_lock() || fd_ < 0 || awaited_ != 0) return;
    if (!closed_by_peer()) return;
    PeerWait wait(request_timeout());
    try {
      ensure_link(wait);
    } catch (const TurnedAway&) {
      // The server is there, and serves too many now: the next request
      // asks again.
      drop();
    }
  }

  std::string server_run() override {
    // A link in use, or none (no place for one now), tells what it knew:
    // the next look asks.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || awaited_ != 0) return known_run().value_or("");
    if (fd_ < 0) return {};
    // (A link that the server closed while idle is another link, maybe to
    // another run: it is opened anew and asked.)
    if (const std::optional<std::string> known = known_run(); known && !closed_by_peer()) return *known;
    PeerWait wait(request_timeout());
    const std::int64_t id = ++next_id_;
    wire::Answer a;
    try {
      ensure_link(wait);
      send_request(wait, wire::encode_request(id, "server_run", {}, {}) + "\n", "server_run");
      a = read_answer(wait, id, "server_run", wire::ResultForm::Whole);
    } catch (const TurnedAway&) {
      drop();
      return {};
    }
    // A server that does not know the request does not tell its runs apart.
    std::string run = a.ok && a.result.is_text() ? a.result.as_text() : std::string();
    set_run(run);
    return run;
  }

  void send_later(std::string method, base::List args, base::Dict kwargs) override {
    const std::lock_guard owed(owed_mu_);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(request_timeout()));
    owed_.push_back(Owed{std::move(method), std::move(args), std::move(kwargs), until});
    if (owed_running_) return;
    // (A thread that found nothing more owed has ended, or is ending.)
    if (owed_thread_.joinable()) owed_thread_.join();
    owed_running_ = true;
    owed_thread_ = std::thread([this] { send_owed(); });
  }

  Value call(std::string_view method, const base::List& args, const base::Dict& kwargs) override {
    return call_in(wire::ResultForm::Whole, method, args, kwargs);
  }

  Value call_in(wire::ResultForm form, std::string_view method, const base::List& args,
                const base::Dict& kwargs) override {
    const std::int64_t id = ++next_id_;
    const std::string line = wire::encode_request(id, method, args, kwargs) + "\n";
    // A login is the link's: the same login again on a link that is still
    // open changes nothing on the server, and is answered here.
    // It asks nothing of the link either: should the server have closed
    // it meanwhile, the next request finds that out and logs in again on
    // the new link before anything else.
    std::string login;
    if (method == "login") login = wire::encode_request(0, method, args, kwargs);
    PeerWait wait(request_timeout());
    const auto lock = hold_link(wait, method);
    if (!login.empty() && fd_ >= 0 && linked_in_ && login_ && login_->line == login) return Value();
    wire::Answer a = asked(wait, [&] {
      // (A login on a new link is the request itself.)
      ensure_link(wait, login.empty());
      send_request(wait, line, method);
      return read_answer(wait, id, method, form);
    });
    if (!a.ok) wire::throw_error(a.kind, a.message);
    if (method == "task_begin") learn_run(a.result);
    if (!login.empty()) {
      login_ = Login{std::move(login), args, kwargs};
      linked_in_ = true;
    }
    return std::move(a.result);
  }

 private:
  static constexpr std::chrono::milliseconds kAskAgainFirst{50};
  static constexpr std::chrono::milliseconds kAskAgainMost{1000};
  static constexpr double kOwedTry = 5;

  // The server's words that it turned away the link a request went on,
  // before it read the request (see turned_away): the request was not
  // served. Caught by `asked`, which asks again; never leaves the transport.
  struct TurnedAway {
    std::string kind;
    std::string message;
  };

  // Whether the server turned the link away before it read a request on it
  // (its words, an error without an id: it serves too many links, it closed
  // the link as idle, or it cannot start serving another). An error with
  // the request's id, or a link that closes mid-answer, is no such word:
  // the request was read.
  static bool turned_away(const wire::Answer& a) {
    return !a.ok && a.id.is_none() && (a.kind == "ConnectionError" || a.kind == "MemoryError");
  }

  // The server's error without an id, which came on the link: the request's
  // error, or, when it turned the link away, TurnedAway (an answer awaited
  // on that link was turned away with it).
  [[noreturn]] void refused(const wire::Answer& a) {
    if (!turned_away(a)) wire::throw_error(a.kind, a.message);
    if (awaited_ != 0 && !kept_) awaited_refused_ = TurnedAway{a.kind, a.message};
    throw TurnedAway{a.kind, a.message};
  }

  // The rule of every request: `steps` (opening a link and logging in
  // again where needed, sending the request, reading its answer) run until
  // the server has read the request. A link that it turned away before it
  // read it (`refusal`: one heard before the steps first run) is dropped,
  // and the steps run again on a new one, a little later each time
  // (kAskAgainFirst, doubling up to kAskAgainMost), within the request's
  // time (its end: the server's words, and how long it was asked) and until
  // a cancel or the program's stop (CancelledError within PeerWait::kLook).
  // What the steps keep between runs is theirs to keep.
  template <class Steps>
  auto asked(PeerWait& wait, Steps&& steps, std::optional<TurnedAway> refusal = std::nullopt) -> decltype(steps()) {
    auto pause = std::chrono::steady_clock::duration(kAskAgainFirst);
    while (true) {
      if (refusal) {
        const auto again = std::chrono::steady_clock::now() + pause;
        const PeerWait::Outcome o = wait.until([&](std::chrono::steady_clock::duration within) {
          const auto now = std::chrono::steady_clock::now();
          if (now < again) std::this_thread::sleep_for(std::min(within, again - now));
          return std::chrono::steady_clock::now() >= again;
        });
        if (o == PeerWait::Outcome::cancelled) throw base::CancelledError(wait.reason());
        if (o == PeerWait::Outcome::timed_out || wait.left() == std::chrono::steady_clock::duration::zero()) {
          wire::throw_error(refusal->kind, refusal->message + "; asked again on new links for " + wait.limit());
        }
        pause = std::min<std::chrono::steady_clock::duration>(2 * pause, kAskAgainMost);
      }
      try {
        return steps();
      } catch (const TurnedAway& turned) {
        drop();
        refusal = turned;
      }
    }
  }

  // Sends the requests owed to the server (send_later), oldest first, each
  // asked a second after the last try until the server answers it, in any
  // words, or no longer listens, or the transport ends, or a request's time
  // (RAZUD_REQUEST_TIMEOUT) has passed since it was owed. Each try has
  // kOwedTry at most.
  void send_owed() {
    std::unique_lock owed(owed_mu_);
    while (!owed_.empty()) {
      if (owed_cv_.wait_for(owed, std::chrono::seconds(1), [this] { return ending_; })) break;
      if (std::chrono::steady_clock::now() >= owed_.front().until) {
        owed_.pop_front();
        continue;
      }
      const Owed next = owed_.front();
      owed.unlock();
      bool answered = true;
      try {
        // Any answer will do: the server heard it.
        PeerWait wait(std::min(request_timeout(), kOwedTry));
        const auto lock = hold_link(wait, next.method);
        const std::int64_t id = ++next_id_;
        const std::string line = wire::encode_request(id, next.method, next.args, next.kwargs) + "\n";
        asked(wait, [&] {
          ensure_link(wait);
          send_request(wait, line, next.method);
          read_answer(wait, id, next.method, wire::ResultForm::Whole);
        });
      } catch (const base::ConnectionRefusedError&) {
        // No server listens: a later one is another run, which the task
        // was not begun on.
      } catch (const std::exception&) {
        answered = false;
      }
      owed.lock();
      if (answered) owed_.pop_front();
    }
    owed_running_ = false;
  }

  // Cancels task `tid`, whose start's answer came but whose caller gave up
  // on it, so that it does not stay running: within a second (what a
  // request has once its call is cancelled), whatever the server does.
  void cancel_unheard(std::int64_t tid, const base::Dict& began_on) {
    try {
      PeerWait wait(std::min(request_timeout(), 1.0));
      const auto lock = hold_link(wait, "cancel");
      const std::int64_t id = ++next_id_;
      const std::string line = wire::encode_request(id, "cancel", base::List{Value(tid)}, began_on) + "\n";
      asked(wait, [&] {
        ensure_link(wait);
        send_request(wait, line, "cancel");
        read_answer(wait, id, "cancel", wire::ResultForm::Whole);
      });
    } catch (const std::exception&) {
      // The caller's own error is what it hears of.
    }
  }

  // The link, once it is this request's turn (TimeoutError or CancelledError
  // when the request's time runs out or it is cancelled first).
  std::unique_lock<TimedMutex> hold_link(PeerWait& wait, std::string_view method) {
    const PeerWait::Outcome o = wait.lock(mu_);
    if (o == PeerWait::Outcome::cancelled) throw base::CancelledError(wait.reason());
    if (o == PeerWait::Outcome::timed_out) {
      throw base::TimeoutError("no answer from the razud server at " + where(address_) + " to " +
                               base::repr_text(method) + " within " + wait.limit() +
                               ": another request held the link all that time");
    }
    return std::unique_lock(mu_, std::adopt_lock);
  }

  // The answer to the caller's request `id` (of `method`), the next on the
  // link, its result read in `form`. The answer that call_while awaits comes
  // first when its request went out first: it is kept for it, read in the
  // form it asked. Any other answer leaves the link out of step with its
  // requests: it is closed. An answer that does not come is an
  // UnansweredError when the request is `the_callers` (not the login that a
  // new link makes before the caller's request goes out).
  wire::Answer read_answer(PeerWait& wait, std::int64_t id, std::string_view method, wire::ResultForm form,
                           bool the_callers = true) {
    while (true) {
      const std::string line = read_line(wait, method, the_callers);
      // (The id is looked up ahead only while another answer is awaited:
      // else the line is decoded once, and its id checked below.)
      if (awaited_ != 0 && !kept_) {
        const Value came = wire::request_id(line);
        if (came.is_int() && came.as_int() != id && came.as_int() == awaited_) {
          kept_ = decode(line, method, awaited_form_);
          continue;
        }
      }
      wire::Answer a = decode(line, method, form);
      // An error without an id is the server's word on the link or on a
      // line it could not read (too many links, a line too long): it
      // answers the request that meets it.
      const bool refusal = !a.ok && a.id.is_none();
      if (!refusal && !(a.id.is_int() && a.id.as_int() == id)) out_of_step(method, id, a.id);
      refusal_ = refusal ? std::optional<wire::Answer>(a) : std::nullopt;
      if (refusal && turned_away(a)) refused(a);
      return a;
    }
  }

  [[noreturn]] void out_of_step(std::string_view method, std::int64_t asked, const Value& came) {
    drop();
    const std::string which = came.is_int() ? "request " + std::to_string(came.as_int())
                                            : "a request of id " + base::text_head(base::repr(came), 64);
    throw base::ValueError("the razud server at " + where(address_) + " answered request " + std::to_string(asked) +
                           " (" + base::repr_text(method) + ") with its answer to " + which +
                           ": its answers are out of step with the requests; the link is closed");
  }

  // An answer line read; a line that is none leaves the link out of step:
  // it is closed.
  wire::Answer decode(std::string_view line, std::string_view method,
                      wire::ResultForm form = wire::ResultForm::Whole) {
    try {
      return wire::decode_answer(line, form);
    } catch (const base::ValueError& e) {
      const std::string head = base::text_head(line, 64);
      drop();
      throw base::ValueError("the razud server at " + where(address_) + " answered " + base::repr_text(method) +
                             " with a line that is no answer (" + e.message() + "): " + base::repr_text(head) +
                             "; the link is closed");
    }
  }

  // Sends the request lines, within the request's time. A server that
  // closed the link while they went out may have said why (a line longer
  // than it reads): that answer is the request's error.
  void send_request(PeerWait& wait, std::string_view data, std::string_view method) {
    refusal_.reset();
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) closed_while_sending(method, sent, data.size());
      const PeerWait::Outcome o = wait.wait(fd_, POLLOUT);
      if (o == PeerWait::Outcome::ready) continue;
      drop();
      if (o == PeerWait::Outcome::cancelled) throw base::CancelledError(wait.reason());
      throw base::TimeoutError("the razud server at " + where(address_) + " took " + std::to_string(sent) +
                               " of the " + std::to_string(data.size()) + " bytes of the request " +
                               base::repr_text(method) + " and no more within " + wait.limit() +
                               ": it does not read; the link is closed");
    }
  }

  [[noreturn]] void closed_while_sending(std::string_view method, std::size_t sent, std::size_t size) {
    // What the server sent before it closed: an error answer among it is
    // its refusal (an answer awaited meanwhile is kept).
    char chunk[65536];
    const std::size_t limit = max_answer_bytes();
    while (buffer_.size() <= limit) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos && nl - start <= limit; start = nl + 1) {
      wire::Answer a;
      try {
        a = wire::decode_answer(std::string_view(buffer_).substr(start, nl - start));
      } catch (const base::Error&) {
        continue;
      }
      if (awaited_ != 0 && !kept_ && a.id.is_int() && a.id.as_int() == awaited_) {
        kept_ = std::move(a);
      } else if (turned_away(a)) {
        refused(a);
      } else if (!a.ok) {
        drop();
        wire::throw_error(a.kind, a.message + "; the link is closed");
      }
    }
    drop();
    throw base::ConnectionError("the razud server at " + where(address_) + " closed the link while the request " +
                                base::repr_text(method) + " went out (" + std::to_string(sent) + " of " +
                                std::to_string(size) + " bytes sent)");
  }

  // An open link to send on. A link that the server closed while it was
  // idle (e.g. it restarted; nothing was sent yet) is opened anew. A new
  // link logs in as the client last did, unless `logs_in` is false (the
  // request is a login itself). Its refusal is the request's (TurnedAway
  // included: the request was not read either).
  void ensure_link(PeerWait& wait, bool logs_in = true) {
    // While an answer is awaited the link is readable: it is not idle. A
    // link on which the server refused a request in words (an error without
    // an id: too many links, closed as idle) is one it closes, though its
    // end may not have come yet.
    if (fd_ >= 0 && awaited_ == 0 && (refusal_ || closed_by_peer())) drop();
    if (fd_ < 0) open_link(wait);
    if (!logs_in || !login_ || linked_in_) return;
    const std::int64_t id = ++next_id_;
    send_request(wait, wire::encode_request(id, "login", login_->args, login_->kwargs) + "\n", "login");
    const wire::Answer a = read_answer(wait, id, "login", wire::ResultForm::Whole, false);
    if (!a.ok) wire::throw_error(a.kind, a.message);
    linked_in_ = true;
  }

  void open_link(PeerWait& wait) {
    const std::vector<PeerAddress> found = look_up(address_, wait);
    std::string error = "no address";
    for (const PeerAddress& peer : found) {
      // Never blocking: every wait on the link is the request's own.
      const int fd = ::socket(peer.family, peer.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, peer.protocol);
      if (fd < 0) continue;
      int failed =
          ::connect(fd, reinterpret_cast<const sockaddr*>(&peer.address), peer.length) == 0 ? 0 : errno;
      if (failed == EINPROGRESS) {
        const PeerWait::Outcome o = wait.wait(fd, POLLOUT);
        if (o != PeerWait::Outcome::ready) {
          ::close(fd);
          if (o == PeerWait::Outcome::cancelled) throw base::CancelledError(wait.reason());
          throw base::TimeoutError("cannot connect to the razud server at " + where(address_) + ": no answer within " +
                                   wait.limit());
        }
        socklen_t len = sizeof failed;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failed, &len) != 0) failed = errno;
      }
      if (failed == 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
        break;
      }
      error = std::strerror(failed);
      ::close(fd);
    }
    if (fd_ < 0) {
      throw base::ConnectionRefusedError("cannot connect to the razud server at " +
                                         where(address_) + ": " + error);
    }
    buffer_.clear();
  }

  // The error of a request whose answer did not come: an UnansweredError
  // of that kind when the request is the caller's.
  template <class Kind>
  [[noreturn]] static void lost(bool the_callers, std::string message) {
    if (the_callers) throw UnansweredError<Kind>(std::move(message));
    throw Kind(std::move(message));
  }

  // An idle link that is readable or hung up has been closed by the server.
  bool closed_by_peer() const {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  // The next answer line, to a request of `method`, within the request's
  // time; its error, should it not come, an UnansweredError when the
  // request is `the_callers`.
  std::string read_line(PeerWait& wait, std::string_view method, bool the_callers) {
    const std::size_t limit = max_answer_bytes();
    std::size_t scanned = 0;
    char chunk[65536];
    while (true) {
      const std::size_t nl = buffer_.find('\n', scanned);
      if (nl != std::string::npos && nl <= limit) {
        // The line that ends the buffer takes it over: a long answer is
        // not copied, and its room goes with it.
        if (nl + 1 == buffer_.size()) {
          std::string line = std::exchange(buffer_, std::string());
          line.pop_back();
          return line;
        }
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (buffer_.size() > limit) {
        drop();
        throw base::ValueError("the razud server at " + where(address_) + " sent an answer to " +
                               base::repr_text(method) + " longer than " + std::to_string(limit) +
                               " bytes (RAZUD_MAX_ANSWER_BYTES); the link is closed");
      }
      scanned = buffer_.size();
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const PeerWait::Outcome o = wait.wait(fd_, POLLIN);
        if (o == PeerWait::Outcome::ready) continue;
        const std::size_t came = buffer_.size();
        drop();
        if (o == PeerWait::Outcome::cancelled) throw base::CancelledError(wait.reason());
        if (came == 0) {
          lost<base::TimeoutError>(the_callers, "no answer from the razud server at " + where(address_) + " to " +
                                                    base::repr_text(method) + " within " + wait.limit() +
                                                    "; the link is closed");
        }
        lost<base::TimeoutError>(the_callers, "the razud server at " + where(address_) + " began its answer to " +
                                                  base::repr_text(method) + " and sent no more of it within " +
                                                  wait.limit() + ": " + std::to_string(came) +
                                                  " bytes came; the link is closed");
      }
      if (n <= 0) {
        const std::size_t came = buffer_.size();
        // A server that refused the link said why before it closed it
        // (too many links): its words answer every request still awaited.
        const std::optional<wire::Answer> refusal = std::move(refusal_);
        drop();
        if (came == 0 && refusal) refused(*refusal);
        if (came == 0) {
          lost<base::ConnectionError>(the_callers, "the razud server at " + where(address_) +
                                                       " closed the link without answering " + base::repr_text(method));
        }
        lost<base::ConnectionError>(the_callers, "the razud server at " + where(address_) +
                                                     " closed the link in the middle of its answer to " +
                                                     base::repr_text(method) + " (" + std::to_string(came) +
                                                     " bytes came)");
      }
      // Grow by doubling, but never past the bound (and one piece).
      if (buffer_.size() + static_cast<std::size_t>(n) > buffer_.capacity()) {
        buffer_.reserve(std::min(std::max(2 * buffer_.capacity(), buffer_.size() + static_cast<std::size_t>(n)),
                                 limit + sizeof chunk));
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The run of the server on the link, as a task's start on it answered.
  void learn_run(const Value& started) {
    if (!started.is_dict()) return;
    const Value* run = started.as_dict().find_text("run");
    if (run && run->is_text()) set_run(run->as_text());
  }

  std::optional<std::string> known_run() const {
    const std::lock_guard hold(run_mu_);
    return link_run_;
  }

  void set_run(std::optional<std::string> run) {
    const std::lock_guard hold(run_mu_);
    link_run_ = std::move(run);
  }

  void drop() {
    set_run(std::nullopt);
    // An answer still awaited on the link is lost with it.
    if (awaited_ != 0 && !kept_) awaited_lost_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    refusal_.reset();
    linked_in_ = false;
  }

  Address address_;
  TimedMutex mu_;
  int fd_ = -1;
  std::string buffer_;
  // The client's last login (its request without an id, and its
  // arguments), which every new link makes first, and whether this link
  // made it.
  struct Login {
    std::string line;
    base::List args;
    base::Dict kwargs;
  };
  std::optional<Login> login_;
  bool linked_in_ = false;
  // The id of the server's run on this link, once known (see server_run),
  // under a lock of its own: server_run reads it while another thread's
  // request holds the link (and may drop it, or learn the run anew).
  mutable std::mutex run_mu_;
  std::optional<std::string> link_run_;
  std::atomic<std::int64_t> next_id_{0};
  // The request whose answer call_while awaits (0: none), that answer once
  // another request read it, and whether the link went before it came.
  std::int64_t awaited_ = 0;
  wire::ResultForm awaited_form_ = wire::ResultForm::Whole;
  std::optional<wire::Answer> kept_;
  bool awaited_lost_ = false;
  // The server's words that it turned that link away before it read the
  // request, as another request heard them (see refused).
  std::optional<TurnedAway> awaited_refused_;
  // The server's refusal (an error without an id) that came on the link.
  std::optional<wire::Answer> refusal_;
  // Requests owed to the server (send_later), and the thread that sends
  // them while there are any.
  struct Owed {
    std::string method;
    base::List args;
    base::Dict kwargs;
    // Past it the request is given up: a server that has not heard it for
    // a request's time is not waited on longer.
    std::chrono::steady_clock::time_point until;
  };
  std::mutex owed_mu_;
  std::condition_variable owed_cv_;
  std::deque<Owed> owed_;
  std::thread owed_thread_;
  bool owed_running_ = false;
  bool ending_ = false;
};

}  // namespace

std::shared_ptr<Transport> tcp_transport(Address address) {
  return std::make_shared<TcpTransport>(std::move(address));
}

bool answer_has_come() { return t_answer_probe != nullptr && (*t_answer_probe)(); }

}  // namespace platform::razud
