/*
 * Implements the client side: each Connection shares a ConnectionState that picks its Transport on
 * every request, preferring a process-wide TransportOverride and otherwise building one TCP
 * transport lazily. The in-process transport passes each request and answer through the wire
 * encoding, so errors come back rebuilt by kind. Process-wide limits live in function-local
 * atomics that read the environment at first use and can be set later. Two pieces of shared state
 * ride on server_key(): one per-process slot keeping the newest task tree, and a thread-local read
 * memo that replays query and lookup answers until the thread sends that server anything else.
 */
#include "platform/razud/client.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/razud/client_detail.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

using base::Value;

// Every exception is swallowed, not just base errors, so the answer that call_while already holds
// is still returned.
void run_meanwhile(const std::function<void()>& meanwhile) {
  try {
    meanwhile();
  } catch (...) {
  }
}

namespace {

// Goes through the wire encoding both ways, so that kinds and errors come
// back exactly as a remote client would see them.
class InProcessTransport : public Transport {
 public:
  explicit InProcessTransport(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}

  std::string server_key() const override {
    // The key is the core's address, so all transports to one live core share a key and therefore
    // share memo entries and the kept tree.
    return "core:" + std::to_string(reinterpret_cast<std::uintptr_t>(core_.get()));
  }

  std::string server_run() override { return core_->run(); }

  Value call(std::string_view method, const base::List& args, const base::Dict& kwargs) override {
    return call_in(wire::ResultForm::Whole, method, args, kwargs);
  }

  Value call_in(wire::ResultForm form, std::string_view method, const base::List& args,
                const base::Dict& kwargs) override {
    // Arguments are encoded and decoded before the core sees them, so the core only ever gets
    // values a remote client could send; ids start at 1 from the atomic counter.
    wire::Request req = wire::decode_request(wire::encode_request(++next_id_, method, args, kwargs));
    std::string answer;
    try {
      // The lock runs one call at a time against the core, and every call of this transport uses
      // the same session, just as every request over one link does.
      std::lock_guard lock(mu_);
      answer = wire::encode_result(req.id, core_->call(req.method, std::move(req.args), std::move(req.kwargs), session_));
    } catch (const base::Error& e) {
      // Only base errors become error answers; any other exception escapes to the caller
      // unencoded.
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
// The pointer is copied under the lock, so an override that ends while a call is running does not
// free the transport that call is using.
std::shared_ptr<Transport> current_override() {
  std::lock_guard lock(override_mutex());
  return override_slot();
}

std::atomic<std::size_t>& answer_limit() {
  // Read from the environment only on the first call; set_max_answer_bytes replaces the value
  // afterwards, whereas answer_bytes_setting reads the environment again every time.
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

namespace {
// The top of this thread's stack of ShortWait scopes. Each constructor pushes itself and keeps the
// old top in outer_, and each destructor restores it, so scopes must end in reverse order.
thread_local const ShortWait* t_short_wait = nullptr;
}  // namespace

ShortWait::ShortWait(double seconds, std::string what)
    : seconds_(seconds), what_(std::move(what)), outer_(std::exchange(t_short_wait, this)) {}
ShortWait::~ShortWait() { t_short_wait = outer_; }
const ShortWait* ShortWait::current() { return t_short_wait; }
double request_timeout() { return request_time().load(); }
void set_request_timeout(double seconds) { request_time().store(seconds); }

// Copies of a Connection share this state and therefore share one transport. The address comes
// from the environment at the first get, and environment changes after that are never seen.
struct ConnectionState {
  std::optional<Address> address;  // none: from the environment at first use
  std::shared_ptr<Transport> transport;
  std::mutex mu;

  std::shared_ptr<Transport> get() {
    // The override is checked on every request before the lock, so an override takes effect even
    // for a connection whose TCP transport already exists.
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

// Requests go one after another. Only base errors become outcomes; any other exception ends the
// loop and loses the outcomes collected so far.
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

// By default the answer arrives before meanwhile runs, and the request is sent without keyword
// arguments.
Value Transport::call_while(std::string_view method, const base::List& args, const std::function<void()>& meanwhile,
                            wire::ResultForm form) {
  Value out = call_in(form, method, args, base::Dict{});
  run_meanwhile(meanwhile);
  return out;
}

std::shared_ptr<Transport> in_process_transport(std::shared_ptr<ServerCore> core) {
  return std::make_shared<InProcessTransport>(std::move(core));
}

TransportOverride::TransportOverride(std::shared_ptr<Transport> transport) {
  std::lock_guard lock(override_mutex());
  // The previous transport is saved so the destructor can restore it, which is how overrides nest.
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

std::string Connection::server_run() const { return state_->get()->server_run(); }

void Connection::send_later(std::string method, base::List args, base::Dict kwargs) const {
  state_->get()->send_later(std::move(method), std::move(args), std::move(kwargs));
}

namespace {
// A single slot for the whole process: keeping a tree replaces whatever tree was kept before,
// whichever server it came from.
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
  // An empty server or a null tree is ignored, and the tree kept before stays.
  if (server.empty() || !tree) return;
  KeptTree& k = kept_tree_slot();
  // `before` is declared ahead of the lock, so it is destroyed after the lock is released, and the
  // old tree is freed outside the mutex.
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

// Matching needs server, task id and time all equal, with the time compared exactly as a double.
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
  // An empty server erases every entry, because a transport without a key cannot be told apart
  // from any other server.
  void forget(const std::string& server) {
    std::erase_if(answers, [&](const Entry& e) { return server.empty() || e.server == server; });
  }
};
// Thread-local: a memo on one thread never answers reads made by another thread.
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

// Only the outermost memo has outer_ set, so only it turns the memo off and clears the answers
// when it ends.
ReadMemo::ReadMemo() : outer_(!reads.on) { reads.on = true; }

ReadMemo::~ReadMemo() {
  if (!outer_) return;
  reads.on = false;
  reads.answers.clear();
}

Value Connection::call(std::string_view method, const base::List& args, const base::Dict& kwargs) const {
  const std::shared_ptr<Transport> transport = state_->get();
  // Login bypasses the memo entirely: it is neither answered from it nor does it clear it.
  if (!reads.on || method == "login") return transport->call(method, args, kwargs);
  const std::optional<std::string> read = memo_read(method, args, kwargs);
  const std::string server = transport->server_key();
  // A read to a server with an empty key is neither answered from the memo nor stored, and it does
  // not clear the memo either.
  if (read && !server.empty()) {
    if (const Value* held = reads.find(server, *read)) return *held;
  } else if (!read) {
    // Anything else may change what the server answers.
    reads.forget(server);
  }
  Value out = transport->call(method, args, kwargs);
  // The answer is stored only if a memo is still on after the call, and the stored copy sits
  // alongside the returned value.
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
  // Only whole results pass through the memo; every other form clears this server's entries,
  // because its answers are not stored whole.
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
    // The memo answers only when it holds both reads; otherwise both go to the server together in
    // one round trip.
    if (query_held && reads.find(server, lookup_read)) return *query_held;
  }
  const base::List none;
  const base::Dict no_kwargs;
  auto outcomes = transport->call_together({{"query", query_args, no_kwargs}, {"lookup", none, lookup_kwargs}});
  // at() throws if the transport returned fewer than two outcomes.
  Transport::Outcome& q = outcomes.at(0);
  Transport::Outcome& l = outcomes.at(1);
  // Entries are updated before any query error is thrown. A failed lookup leaves no entry, so the
  // next lookup(limit) goes to the server.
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

// Unlike call, this sends every request even when the memo holds answers, and clears nothing. Each
// successful request of a memo shape replaces its own entry; any other request is not stored.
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
  // A TypeError whose text mentions "limit" is taken to mean the server accepts no limit. Every
  // other TypeError is rethrown.
  try {
    return call("lookup", {}, base::Dict{{Value("limit"), Value(limit)}});
  } catch (const base::TypeError& e) {
    // A server of the earlier kind takes no limit: "lookup() got an unexpected keyword argument".
    if (std::string_view(e.what()).find("limit") == std::string_view::npos) throw;
  }
  // The fallback asks for the whole list and cuts it: with a limit of 3 and 100 snapshots, the
  // first three (newest) are kept. A negative limit keeps them all. The plain lookup() has no memo
  // shape, so it clears this server's memo entries.
  Value all = lookup();
  if (all.is_list() && limit >= 0 && all.as_list().size() > static_cast<std::size_t>(limit))
    all.as_list().resize(static_cast<std::size_t>(limit));
  return all;
}
Value Connection::read(std::string_view name) const { return call("read", {Value(name)}); }
Value Connection::write(std::string_view name, const Value& value) const {
  return call("write", {Value(name), value});
}
// The table holds a copy of the connection and therefore shares its link.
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
  // Only the service name is checked; the host and port are not contacted or validated here.
  if (server_name != "RazudServer") {
    throw base::ValueError("unknown measurement service " + base::repr_text(server_name) +
                           " (the razud server is 'RazudServer')");
  }
  return Connection(Address{std::move(host), port});
}

}  // namespace platform::razud
