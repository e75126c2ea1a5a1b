#include "platform/razud/client.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/text_head.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/socket_io.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

using base::Value;

namespace {

// The work done while an answer is awaited. What it throws is dropped:
// nothing of it reaches the answer.
void run_meanwhile(const std::function<void()>& meanwhile) {
  try {
    meanwhile();
  } catch (...) {
  }
}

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
  ~TcpTransport() override { drop(); }

  std::string server_key() const override { return "tcp:" + address_.host + ":" + std::to_string(address_.port); }

  std::vector<Outcome> call_together(const std::vector<Request>& requests) override {
    std::string lines;
    for (const auto& r : requests) {
      if (r.method == "login") return Transport::call_together(requests);  // answered here at times
      lines += wire::encode_request(++next_id_, r.method, r.args, r.kwargs);
      lines += '\n';
    }
    if (requests.empty()) return {};
    PeerWait wait(request_timeout());
    const auto lock = hold_link(wait, requests.front().method);
    ensure_link(wait);
    send_request(wait, lines, requests.front().method);
    std::vector<Outcome> out;
    out.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      wire::Answer a = read_answer(wait, requests[i].method, wire::ResultForm::Whole);
      out.push_back(Outcome{a.ok, std::move(a.result), std::move(a.kind), std::move(a.message)});
    }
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
    ensure_link(wait);
    send_request(wait, line, method);
    awaited_ = id;
    awaited_form_ = form;
    awaited_lost_ = false;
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
      // ends within its own time).
      const std::lock_guard forget(mu_);
      if (awaited_ == id) {
        awaited_ = 0;
        kept_.reset();
        awaited_lost_ = false;
      }
      throw;
    }
    std::optional<wire::Answer> kept = std::exchange(kept_, std::nullopt);
    const bool gone = awaited_lost_;
    awaited_ = 0;
    awaited_lost_ = false;
    if (!kept && gone) {
      throw base::ConnectionError("lost the link to the razud server at " + where(address_) + " before it answered " +
                                  base::repr_text(method));
    }
    wire::Answer a = kept ? std::move(*kept) : decode(read_line(wait, method), method, form);
    if (!a.ok) wire::throw_error(a.kind, a.message);
    return std::move(a.result);
  }

  void check_server() override {
    std::unique_lock lock(mu_, std::try_to_lock);
    // A link in use is looked after by the request on it.
    if (!lock.owns_lock() || fd_ < 0 || awaited_ != 0) return;
    if (!closed_by_peer()) return;
    PeerWait wait(request_timeout());
    ensure_link(wait);
  }

  Value call(std::string_view method, const base::List& args, const base::Dict& kwargs) override {
    return call_in(wire::ResultForm::Whole, method, args, kwargs);
  }

  Value call_in(wire::ResultForm form, std::string_view method, const base::List& args,
                const base::Dict& kwargs) override {
    const std::string line = wire::encode_request(++next_id_, method, args, kwargs) + "\n";
    // A login is the link's: the same login again on a link that is still
    // open changes nothing on the server, and is answered here.
    // It asks nothing of the link either: should the server have closed
    // it meanwhile, the next request finds that out and logs in again on
    // the new link before anything else.
    std::string login;
    if (method == "login") login = wire::encode_request(0, method, args, kwargs);
    PeerWait wait(request_timeout());
    const auto lock = hold_link(wait, method);
    if (!login.empty() && fd_ >= 0 && logged_in_ == login) return Value();
    ensure_link(wait);
    send_request(wait, line, method);
    wire::Answer a = read_answer(wait, method, form);
    if (!a.ok) wire::throw_error(a.kind, a.message);
    if (!login.empty()) {
      logged_in_ = std::move(login);
      login_args_ = args;
      login_kwargs_ = kwargs;
    }
    return std::move(a.result);
  }

 private:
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

  // The next answer on the link to a request of the caller's, its result
  // read in `form`. The answer that call_while awaits comes first when its
  // request went out first: it is kept for it, read in the form it asked.
  wire::Answer read_answer(PeerWait& wait, std::string_view method, wire::ResultForm form) {
    while (true) {
      const std::string line = read_line(wait, method);
      if (awaited_ != 0 && !kept_) {
        const Value id = wire::request_id(line);
        if (id.is_int() && id.as_int() == awaited_) {
          kept_ = decode(line, method, awaited_form_);
          continue;
        }
      }
      return decode(line, method, form);
    }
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
  // idle (e.g. it restarted; nothing was sent yet) is opened anew, and
  // logged in again as it was.
  void ensure_link(PeerWait& wait) {
    // While an answer is awaited the link is readable: it is not idle.
    if (fd_ >= 0 && awaited_ == 0 && closed_by_peer()) {
      std::string login = std::move(logged_in_);
      base::List args = std::move(login_args_);
      base::Dict kwargs = std::move(login_kwargs_);
      drop();
      open_link(wait);
      if (login.empty()) return;
      send_request(wait, wire::encode_request(++next_id_, "login", args, kwargs) + "\n", "login");
      wire::Answer a = decode(read_line(wait, "login"), "login");
      if (!a.ok) wire::throw_error(a.kind, a.message);
      logged_in_ = std::move(login);
      login_args_ = std::move(args);
      login_kwargs_ = std::move(kwargs);
    }
    if (fd_ < 0) open_link(wait);
  }

  void open_link(PeerWait& wait) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address_.port);
    const int rc = ::getaddrinfo(address_.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      throw base::ConnectionError("cannot resolve the razud server address " + where(address_) +
                                  ": " + ::gai_strerror(rc));
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> held(found, ::freeaddrinfo);
    std::string error = "no address";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      // Never blocking: every wait on the link is the request's own.
      const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) continue;
      int failed = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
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

  // An idle link that is readable or hung up has been closed by the server.
  bool closed_by_peer() const {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  // The next answer line, to a request of `method`, within the request's time.
  std::string read_line(PeerWait& wait, std::string_view method) {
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
          throw base::TimeoutError("no answer from the razud server at " + where(address_) + " to " +
                                   base::repr_text(method) + " within " + wait.limit() + "; the link is closed");
        }
        throw base::TimeoutError("the razud server at " + where(address_) + " began its answer to " +
                                 base::repr_text(method) + " and sent no more of it within " + wait.limit() + ": " +
                                 std::to_string(came) + " bytes came; the link is closed");
      }
      if (n <= 0) {
        const std::size_t came = buffer_.size();
        drop();
        if (came == 0) {
          throw base::ConnectionError("the razud server at " + where(address_) + " closed the link without answering " +
                                      base::repr_text(method));
        }
        throw base::ConnectionError("the razud server at " + where(address_) +
                                    " closed the link in the middle of its answer to " + base::repr_text(method) +
                                    " (" + std::to_string(came) + " bytes came)");
      }
      // Grow by doubling, but never past the bound (and one piece).
      if (buffer_.size() + static_cast<std::size_t>(n) > buffer_.capacity()) {
        buffer_.reserve(std::min(std::max(2 * buffer_.capacity(), buffer_.size() + static_cast<std::size_t>(n)),
                                 limit + sizeof chunk));
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void drop() {
    // An answer still awaited on the link is lost with it.
    if (awaited_ != 0 && !kept_) awaited_lost_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    logged_in_.clear();
    login_args_.clear();
    login_kwargs_.clear();
  }

  Address address_;
  TimedMutex mu_;
  int fd_ = -1;
  std::string buffer_;
  std::string logged_in_;  // the login request this link made (without its id), if any
  base::List login_args_;  // and its arguments
  base::Dict login_kwargs_;
  std::atomic<std::int64_t> next_id_{0};
  // The request whose answer call_while awaits (0: none), that answer once
  // another request read it, and whether the link went before it came.
  std::int64_t awaited_ = 0;
  wire::ResultForm awaited_form_ = wire::ResultForm::Whole;
  std::optional<wire::Answer> kept_;
  bool awaited_lost_ = false;
};

// Goes through the wire encoding both ways, so that kinds and errors come
// back exactly as a remote client would see them.
class InProcessTransport : public Transport {
 public:
  explicit InProcessTransport(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}

  std::string server_key() const override {
    return "core:" + std::to_string(reinterpret_cast<std::uintptr_t>(core_.get()));
  }

  Value call(std::string_view method, const base::List& args, const base::Dict& kwargs) override {
    return call_in(wire::ResultForm::Whole, method, args, kwargs);
  }

  Value call_in(wire::ResultForm form, std::string_view method, const base::List& args,
                const base::Dict& kwargs) override {
    wire::Request req = wire::decode_request(wire::encode_request(++next_id_, method, args, kwargs));
    std::string answer;
    try {
      std::lock_guard lock(mu_);
      answer = wire::encode_result(req.id, core_->call(req.method, std::move(req.args), std::move(req.kwargs), session_));
    } catch (const base::Error& e) {
      answer = wire::encode_error(req.id, e.kind(), e.message());
    }
    wire::Answer a = wire::decode_answer(answer, form);
    if (!a.ok) wire::throw_error(a.kind, a.message);
    return std::move(a.result);
  }

 private:
  std::shared_ptr<ServerCore> core_;
  std::mutex mu_;
  Session session_;
  std::atomic<std::int64_t> next_id_{0};
};

std::mutex& override_mutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Transport>& override_slot() {
  static std::shared_ptr<Transport> slot;
  return slot;
}
std::shared_ptr<Transport> current_override() {
  std::lock_guard lock(override_mutex());
  return override_slot();
}

std::atomic<std::size_t>& answer_limit() {
  static std::atomic<std::size_t> limit{answer_bytes_setting()};
  return limit;
}

std::atomic<double>& request_time() {
  static std::atomic<double> seconds{request_timeout_from_env()};
  return seconds;
}

std::atomic<std::size_t>& entry_limit() {
  static std::atomic<std::size_t> limit{tree_entries_setting()};
  return limit;
}

}  // namespace

std::size_t answer_bytes_setting() {
  return static_cast<std::size_t>(base::env_integer(kAnswerBytesSetting, static_cast<std::int64_t>(kDefaultMaxAnswerBytes),
                                                    1, static_cast<std::int64_t>(kMostAnswerBytes)));
}
std::size_t max_answer_bytes() { return answer_limit().load(); }
void set_max_answer_bytes(std::size_t n) { answer_limit().store(n); }
std::size_t tree_entries_setting() {
  const auto fallback = static_cast<std::int64_t>(kDefaultMaxTreeEntries);
  const auto most = static_cast<std::int64_t>(kMostTreeEntries);
  return static_cast<std::size_t>(base::env_integer(kTreeEntriesSetting, fallback, 1, most));
}
std::size_t max_tree_entries() { return entry_limit().load(); }
void set_max_tree_entries(std::size_t n) { entry_limit().store(n); }

double request_timeout_from_env() { return base::env_seconds("RAZUD_REQUEST_TIMEOUT", kDefaultRequestTimeout); }
double request_timeout() { return request_time().load(); }
void set_request_timeout(double seconds) { request_time().store(seconds); }

struct ConnectionState {
  std::optional<Address> address;  // none: from the environment at first use
  std::shared_ptr<Transport> transport;
  std::mutex mu;

  std::shared_ptr<Transport> get() {
    if (auto o = current_override()) return o;
    std::lock_guard lock(mu);
    if (!transport) transport = tcp_transport(address ? *address : address_from_env());
    return transport;
  }
};

Address address_from_env() {
  Address a;
  if (auto host = base::env_text("RAZUD_HOST")) a.host = *host;
  a.port = static_cast<int>(
      base::env_integer("RAZUD_PORT", a.port, 1, 65535, base::OnInvalid::raise, "a port number from 1 to 65535"));
  return a;
}

std::vector<Transport::Outcome> Transport::call_together(const std::vector<Request>& requests) {
  std::vector<Outcome> out;
  out.reserve(requests.size());
  for (const auto& r : requests) {
    try {
      out.push_back(Outcome{true, call(r.method, r.args, r.kwargs), {}, {}});
    } catch (const base::Error& e) {
      out.push_back(Outcome{false, Value(), e.kind(), e.message()});
    }
  }
  return out;
}

Value Transport::call_in(wire::ResultForm, std::string_view method, const base::List& args, const base::Dict& kwargs) {
  return call(method, args, kwargs);
}

Value Transport::call_while(std::string_view method, const base::List& args, const std::function<void()>& meanwhile,
                            wire::ResultForm form) {
  Value out = call_in(form, method, args, base::Dict{});
  run_meanwhile(meanwhile);
  return out;
}

std::shared_ptr<Transport> tcp_transport(Address address) {
  return std::make_shared<TcpTransport>(std::move(address));
}

std::shared_ptr<Transport> in_process_transport(std::shared_ptr<ServerCore> core) {
  return std::make_shared<InProcessTransport>(std::move(core));
}

TransportOverride::TransportOverride(std::shared_ptr<Transport> transport) {
  std::lock_guard lock(override_mutex());
  previous_ = std::exchange(override_slot(), std::move(transport));
}

TransportOverride::~TransportOverride() {
  std::lock_guard lock(override_mutex());
  override_slot() = std::move(previous_);
}

Connection::Connection() : state_(std::make_shared<ConnectionState>()) {}

Connection::Connection(Address address) : state_(std::make_shared<ConnectionState>()) {
  state_->address = std::move(address);
}

Connection::Connection(std::shared_ptr<Transport> transport)
    : state_(std::make_shared<ConnectionState>()) {
  state_->transport = std::move(transport);
}

std::string Connection::server_key() const { return state_->get()->server_key(); }

void Connection::check_server() const { state_->get()->check_server(); }

bool answer_has_come() { return t_answer_probe != nullptr && (*t_answer_probe)(); }

namespace {
struct KeptTree {
  std::mutex mu;
  std::string server;
  std::int64_t tid = 0;
  double time = 0;
  std::string id;
  std::shared_ptr<const Value> tree;
};
KeptTree& kept_tree_slot() {
  static KeptTree kept;
  return kept;
}
}  // namespace

void keep_task_tree(const std::string& server, std::int64_t tid, double time, std::string tree_id,
                    std::shared_ptr<const Value> tree) {
  if (server.empty() || !tree) return;
  KeptTree& k = kept_tree_slot();
  std::shared_ptr<const Value> before;
  std::lock_guard lock(k.mu);
  k.server = server;
  k.tid = tid;
  k.time = time;
  k.id = std::move(tree_id);
  before = std::exchange(k.tree, std::move(tree));
}

std::string kept_tree_id(const std::string& server) {
  if (server.empty()) return {};
  KeptTree& k = kept_tree_slot();
  std::lock_guard lock(k.mu);
  return k.tree && k.server == server ? k.id : std::string();
}

std::shared_ptr<const Value> kept_tree(const std::string& server, std::string_view tree_id) {
  if (server.empty() || tree_id.empty()) return nullptr;
  KeptTree& k = kept_tree_slot();
  std::lock_guard lock(k.mu);
  if (!k.tree || k.server != server || k.id != tree_id) return nullptr;
  return k.tree;
}

std::shared_ptr<const Value> kept_task_tree(const std::string& server, std::int64_t tid, double time) {
  if (server.empty()) return nullptr;
  KeptTree& k = kept_tree_slot();
  std::lock_guard lock(k.mu);
  if (!k.tree || k.server != server || k.tid != tid || k.time != time) return nullptr;
  return k.tree;
}

namespace {
// The reads a ReadMemo of this thread holds: (server, read) -> answer, a
// read being "query\n" + key or "lookup\n" + limit.
struct Reads {
  bool on = false;
  struct Entry {
    std::string server;
    std::string read;
    Value answer;
  };
  std::vector<Entry> answers;

  const Value* find(const std::string& server, const std::string& read) const {
    for (const auto& e : answers)
      if (e.server == server && e.read == read) return &e.answer;
    return nullptr;
  }
  void forget(const std::string& server) {
    std::erase_if(answers, [&](const Entry& e) { return server.empty() || e.server == server; });
  }
};
thread_local Reads reads;

// The memo's name of a request that it answers again, if it is one.
std::optional<std::string> memo_read(std::string_view method, const base::List& args, const base::Dict& kwargs) {
  if (method == "query" && args.size() == 1 && kwargs.empty() && args[0].is_text())
    return "query\n" + args[0].as_text();
  if (method == "lookup" && args.empty() && kwargs.size() == 1) {
    const Value* limit = kwargs.find_text("limit");
    if (limit && limit->is_int()) return "lookup\n" + std::to_string(limit->as_int());
  }
  return std::nullopt;
}
}  // namespace

ReadMemo::ReadMemo() : outer_(!reads.on) { reads.on = true; }

ReadMemo::~ReadMemo() {
  if (!outer_) return;
  reads.on = false;
  reads.answers.clear();
}

Value Connection::call(std::string_view method, const base::List& args, const base::Dict& kwargs) const {
  const std::shared_ptr<Transport> transport = state_->get();
  if (!reads.on || method == "login") return transport->call(method, args, kwargs);
  const std::optional<std::string> read = memo_read(method, args, kwargs);
  const std::string server = transport->server_key();
  if (read && !server.empty()) {
    if (const Value* held = reads.find(server, *read)) return *held;
  } else if (!read) {
    // Anything else may change what the server answers.
    reads.forget(server);
  }
  Value out = transport->call(method, args, kwargs);
  if (read && !server.empty() && reads.on) reads.answers.push_back({server, *read, out});
  return out;
}

Value Connection::call_while(std::string_view method, const base::List& args,
                             const std::function<void()>& meanwhile, wire::ResultForm form) const {
  const std::shared_ptr<Transport> transport = state_->get();
  // Not a read the memo answers again: it may change what the server answers.
  if (reads.on) reads.forget(transport->server_key());
  return transport->call_while(method, args, meanwhile, form);
}

Value Connection::call_in(wire::ResultForm form, std::string_view method, const base::List& args,
                          const base::Dict& kwargs) const {
  if (form == wire::ResultForm::Whole) return call(method, args, kwargs);
  const std::shared_ptr<Transport> transport = state_->get();
  // Not a read the memo answers again (its answers are whole).
  if (reads.on) reads.forget(transport->server_key());
  return transport->call_in(form, method, args, kwargs);
}

Value Connection::query_and_lookup(std::string_view key, std::int64_t limit) const {
  const std::shared_ptr<Transport> transport = state_->get();
  const base::List query_args{Value(key)};
  const base::Dict lookup_kwargs{{Value("limit"), Value(limit)}};
  const std::string server = transport->server_key();
  const std::string query_read = "query\n" + std::string(key);
  const std::string lookup_read = "lookup\n" + std::to_string(limit);
  if (reads.on && !server.empty()) {
    const Value* query_held = reads.find(server, query_read);
    if (query_held && reads.find(server, lookup_read)) return *query_held;
  }
  const base::List none;
  const base::Dict no_kwargs;
  auto outcomes = transport->call_together({{"query", query_args, no_kwargs}, {"lookup", none, lookup_kwargs}});
  Transport::Outcome& q = outcomes.at(0);
  Transport::Outcome& l = outcomes.at(1);
  if (reads.on && !server.empty()) {
    // What a memo held of this server before is older than these.
    std::erase_if(reads.answers, [&](const Reads::Entry& e) {
      return e.server == server && (e.read == query_read || e.read == lookup_read);
    });
    if (q.ok) reads.answers.push_back({server, query_read, q.result});
    if (l.ok) reads.answers.push_back({server, lookup_read, std::move(l.result)});
  }
  if (!q.ok) wire::throw_error(q.kind, q.message);
  return std::move(q.result);
}

std::vector<Transport::Outcome> Connection::read_together(const std::vector<Transport::Request>& requests) const {
  const std::shared_ptr<Transport> transport = state_->get();
  auto outcomes = transport->call_together(requests);
  const std::string server = transport->server_key();
  if (reads.on && !server.empty()) {
    for (std::size_t i = 0; i < requests.size() && i < outcomes.size(); ++i) {
      const auto read = memo_read(requests[i].method, requests[i].args, requests[i].kwargs);
      if (!read || !outcomes[i].ok) continue;
      std::erase_if(reads.answers, [&](const Reads::Entry& e) { return e.server == server && e.read == *read; });
      reads.answers.push_back({server, *read, outcomes[i].result});
    }
  }
  return outcomes;
}

Value Connection::login() const { return call("login"); }
Value Connection::login(std::string_view user) const { return call("login", {Value(user)}); }
Value Connection::start() const { return call("start"); }
Value Connection::query(std::string_view key) const { return call("query", {Value(key)}); }
Value Connection::query(std::string_view ns, std::string_view keyword) const {
  return call("query", {Value(ns)}, base::Dict{{Value("keyword"), Value(keyword)}});
}
Value Connection::update(std::string_view key, const Value& value) const {
  return call("update", {Value(key), value});
}
Value Connection::batchup(const Value& pairs) const { return call("batchup", {pairs}); }
Value Connection::create(std::string_view key, const Value& value) const {
  return call("create", {Value(key), value});
}
Value Connection::delete_(std::string_view key) const { return call("delete", {Value(key)}); }
Value Connection::clear() const { return call("clear"); }
Value Connection::checkpoint() const { return call("checkpoint"); }
Value Connection::snapshot() const { return call("snapshot"); }
Value Connection::snapshot(std::int64_t tid) const { return call("snapshot", {Value(tid)}); }
Value Connection::lookup() const { return call("lookup"); }
Value Connection::lookup(std::int64_t limit) const {
  try {
    return call("lookup", {}, base::Dict{{Value("limit"), Value(limit)}});
  } catch (const base::TypeError& e) {
    // A server of the earlier kind takes no limit: "lookup() got an unexpected keyword argument".
    if (std::string_view(e.what()).find("limit") == std::string_view::npos) throw;
  }
  Value all = lookup();
  if (all.is_list() && limit >= 0 && all.as_list().size() > static_cast<std::size_t>(limit))
    all.as_list().resize(static_cast<std::size_t>(limit));
  return all;
}
Value Connection::read(std::string_view name) const { return call("read", {Value(name)}); }
Value Connection::write(std::string_view name, const Value& value) const {
  return call("write", {Value(name), value});
}
Table Connection::ss() const { return Table(*this); }
Value Connection::cancel(std::int64_t tid) const { return call("cancel", {Value(tid)}); }
Value Connection::get_data_by_rid(std::int64_t rid) const {
  return call("get_data_by_rid", {Value(rid)});
}

Value Table::create(std::string_view key, const Value& value) const {
  return connection_.create(key, value);
}
Value Table::clear() const { return connection_.clear(); }

Connection connect(std::string_view server_name, std::string host, int port) {
  if (server_name != "RazudServer") {
    throw base::ValueError("unknown measurement service " + base::repr_text(server_name) +
                           " (the razud server is 'RazudServer')");
  }
  return Connection(Address{std::move(host), port});
}

}  // namespace platform::razud
