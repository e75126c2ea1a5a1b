// Client of the razud measurement server: connections and transports.
//
// A `Connection` sends requests to the server: configuration-tree reads and
// writes by dot-separated key, the table operations, snapshots, instrument
// properties and records. Values travel as base::Value with their kinds
// intact (int stays int, 1.0 stays real, tuples stay tuples, key order kept).
//
// Errors: every failure arrives as a base error of the server's kind with
// the server's message. A key that the tree does not hold raises
// base::KeyError whose message is the repr of the whole key as asked, e.g.
// "'Q9.x'". A server that cannot be reached raises base::ConnectionRefusedError
// (or base::ConnectionError when the link breaks mid-request; the next request
// opens a new link).
//
// Waits: no request waits on the server without end. Looking up the
// host's name (name_lookup.hpp), connecting, sending and reading the answer
// together take at most RAZUD_REQUEST_TIMEOUT
// seconds (request_timeout below), and a request gives up within about
// 50 ms once the calling thread's current cancel token (a tool call's) or the
// program's stop (base::program_stop_token) is cancelled: base::CancelledError
// with its reason. Each failure closes the link (the next request opens a new
// one) and says what the server did, naming the request:
//   TimeoutError "no answer from the razud server at HOST:PORT to 'query'
//     within 600 s (RAZUD_REQUEST_TIMEOUT); the link is closed"
//   TimeoutError "the razud server at HOST:PORT took 65536 of the 80000000
//     bytes of the request 'task_end' and no more within 600 s
//     (RAZUD_REQUEST_TIMEOUT): it does not read; the link is closed"
//   TimeoutError "the razud server at HOST:PORT began its answer to 'query'
//     and sent no more of it within 600 s (RAZUD_REQUEST_TIMEOUT): 8 bytes
//     came; the link is closed"
//   TimeoutError "cannot connect to the razud server at HOST:PORT: no answer
//     within 600 s (RAZUD_REQUEST_TIMEOUT)" (or "...: the name lookup of
//     'HOST' had no answer within 600 s (RAZUD_REQUEST_TIMEOUT)")
//   ConnectionError "the razud server at HOST:PORT closed the link without
//     answering 'query'" (or "... in the middle of its answer to 'query' (8
//     bytes came)", or "... while the request 'update' went out (N of M bytes
//     sent)")
//   ValueError "the razud server at HOST:PORT answered 'query' with a line
//     that is no answer (<why>): '<its head>'; the link is closed"
//   ValueError "the razud server at HOST:PORT answered request 7 ('query')
//     with its answer to request 6: its answers are out of step with the
//     requests; the link is closed" (an error answer without an id is the
//     server's refusal of the link or of a line: it is the request's error)
// A server that refuses a request line as too long and closes the link
// while it is sent: its refusal, of its kind ("update(): request line longer
// than 67108864 bytes (the server's --max-line-bytes; ...); the link is
// closed"). A request made once the thread's token or the program's stop is
// cancelled (what ends a task that a cancel stopped) watches neither and
// waits at most a second ("... within 1 s (what a request has once its call
// is cancelled) ...").
//
// Asked again: a server that turned the link away before it read the
// request said so in an error without an id (ConnectionError: it serves too
// many links, it took the idle link to serve another, it closed it as idle;
// MemoryError: it cannot serve another link now), on the link's first line
// (the request, or the login that a new link makes first) or on the request:
// the request was never served. Every step it needs (a new link, the login
// again, the request; of several sent together, those not answered yet) is
// asked again, a little later each time (50 ms, doubling up to a second
// apart), within the request's time and until a cancel or the program's
// stop, for every kind of request (call, call_in, call_while,
// call_together, and the cancel of a start whose call gave up). Once its
// time has passed it fails in the server's words: ConnectionError "too many
// connections: the server serves at most 64 at once; asked again on new
// links for 600 s (RAZUD_REQUEST_TIMEOUT)". An error with the request's id
// (a read refused for want of room) and a link closed in the middle of an
// answer are the request's own: it was read, and is not asked again. Nor is
// a server that does not listen at all: ConnectionRefusedError at once.
//
// Addresses: `RAZUD_HOST` and `RAZUD_PORT` (defaults 127.0.0.1 and 2088) are
// read when a connection without an explicit address makes its first request.
// Unit tests route every connection of the process to an in-process server
// with `TransportOverride`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/value.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

class ServerCore;

struct Address {
  std::string host = "127.0.0.1";
  int port = 2088;
};

// The longest answer line a client reads: the setting RAZUD_MAX_ANSWER_BYTES
// (read at first use), else this default, the server's own bound on a
// request line (a record comes back no longer than it went in). A longer
// answer raises ValueError naming the setting and closes the link (the next
// request opens a new one); the client never holds more than the bound.
// The setting takes a whole number from 1 to kMostAnswerBytes (1 GiB: a
// record or a tree of that size still fits a client and the server); any
// other text is warned of by name and the default used.
inline constexpr const char* kAnswerBytesSetting = "RAZUD_MAX_ANSWER_BYTES";
inline constexpr std::size_t kDefaultMaxAnswerBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMostAnswerBytes = std::size_t{1} << 30;
// The setting as it reads now (max_answer_bytes() keeps its first reading).
std::size_t answer_bytes_setting();
std::size_t max_answer_bytes();
void set_max_answer_bytes(std::size_t n);

// The longest a request waits on its server, in seconds (connecting,
// sending and its answer together): the setting RAZUD_REQUEST_TIMEOUT (read
// at first use; a positive number of seconds, beyond 1e9 taken as 1e9), else
// this default. A value that is no positive finite number is named in a
// warning and the default used (request_timeout_from_env reads it now).
inline constexpr double kDefaultRequestTimeout = 600;
double request_timeout();
void set_request_timeout(double seconds);
double request_timeout_from_env();

// While one lives on a thread, each request that the thread makes waits on
// its server at most `seconds` (RAZUD_REQUEST_TIMEOUT when that is
// shorter), and says `what` it had when its time runs out: "no answer from
// the razud server at HOST:PORT to 'login' within 30 s (what a request of
// the service's start has); the link is closed". So a program's start,
// which serves nobody yet, ends soon in words naming the server and the
// request when the server accepts its link and never answers. Scopes nest;
// the innermost holds.
class ShortWait {
 public:
  ShortWait(double seconds, std::string what);
  ~ShortWait();
  ShortWait(const ShortWait&) = delete;
  ShortWait& operator=(const ShortWait&) = delete;

  // The innermost scope of this thread, or nullptr.
  static const ShortWait* current();
  double seconds() const { return seconds_; }
  const std::string& what() const { return what_; }

 private:
  double seconds_;
  std::string what_;
  const ShortWait* outer_;
};

// The most entries that the mappings of the configuration tree and of the
// instrument settings may hold together, at any depth: the setting
// RAZUD_MAX_TREE_ENTRIES (read at first use), else this default. A client
// holds a task's start tree with a value per entry (and a large value of
// any other kind as its text): this bounds its memory and the time it takes
// to read the tree whatever its shape. The server holds its tree to it.
// The setting takes a whole number from 1 to kMostTreeEntries, whose tree
// of small mappings still fits in about a gigabyte of a client and of the
// server; any other text is warned of by name
// ("RAZUD_MAX_TREE_ENTRIES must be an integer from 1 to 8388608, not '0';
// using the default 1048576") and the default used.
inline constexpr const char* kTreeEntriesSetting = "RAZUD_MAX_TREE_ENTRIES";
inline constexpr std::size_t kDefaultMaxTreeEntries = std::size_t{1} << 20;
inline constexpr std::size_t kMostTreeEntries = std::size_t{1} << 23;
// The setting as it reads now (max_tree_entries() keeps its first reading).
std::size_t tree_entries_setting();
std::size_t max_tree_entries();
void set_max_tree_entries(std::size_t n);

// RAZUD_HOST / RAZUD_PORT, else the defaults. An empty variable counts as
// absent; a port that is not an integer in 1..65535 raises ValueError naming
// the variable and its value.
Address address_from_env();

// What a request's error tells beyond its kind and words: the request went
// out whole and its answer did not come (its time ran out, or the link
// closed before the answer or in the middle of it), so the server may have
// served it. The TCP transport raises such a request's TimeoutError or
// ConnectionError as an UnansweredError of that kind: caught by its kind as
// any, and told apart by a dynamic_cast to WentOutUnanswered. An error of a
// request that did not go out whole (the link held by another request all
// its time, a server that stopped reading it, a refusal before it was
// read), or of the login that a new link makes before it, is none.
class WentOutUnanswered {
 public:
  virtual ~WentOutUnanswered() = default;
};

template <class Kind>
class UnansweredError : public Kind, public WentOutUnanswered {
 public:
  using Kind::Kind;
};

// Carries one request to a server and brings back its answer.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `method` with positional and keyword arguments; returns the result
  // or throws the server's error as the matching base error kind.
  virtual base::Value call(std::string_view method, const base::List& args,
                           const base::Dict& kwargs) = 0;
  // Names the server the requests reach (the same text for every transport
  // to it); empty when that is not known.
  virtual std::string server_key() const { return {}; }

  // One request of several sent together, and what came back for it.
  struct Request {
    std::string_view method;
    const base::List& args;
    const base::Dict& kwargs;
  };
  struct Outcome {
    bool ok = true;
    base::Value result;
    std::string kind;     // the error's kind when !ok
    std::string message;  // its message
  };
  // Sends the requests in order and brings back each one's outcome (an
  // error of one is its outcome, not thrown). Over TCP they go out at once
  // and cost one round trip; a link that breaks raises as call does.
  virtual std::vector<Outcome> call_together(const std::vector<Request>& requests);

  // call(), its result read in `form`: in the server's form
  // (wire::ResultForm::Stored) for a large result that the caller holds and
  // reads little of. A transport that reads results whole only gives it
  // whole (by default), which reads the same.
  virtual base::Value call_in(wire::ResultForm form, std::string_view method, const base::List& args,
                              const base::Dict& kwargs);

  // Sends `method` and, while the server works on it, runs `meanwhile` on
  // this thread; then brings back the answer as call_in does. What
  // `meanwhile` throws is dropped. Requests made meanwhile (from any thread)
  // go out and come back as usual. By default the request is answered first
  // and `meanwhile` runs after it.
  virtual base::Value call_while(std::string_view method, const base::List& args,
                                 const std::function<void()>& meanwhile, wire::ResultForm form);

  // Whether the server is still there, asked of the link rather than the
  // server (no request; a look at the socket). Over TCP: a link that the
  // server closed while idle is opened anew (and logged in again, as the
  // next request would do), and when the server no longer takes links this
  // raises ConnectionRefusedError as a request would. A server that turns
  // the new link away (it serves too many) is there: nothing is raised, and
  // the next request asks again. A link in use by another request, or none
  // opened yet, is left alone. By default (in-process) nothing is looked at.
  virtual void check_server() {}

  // The id of the run of the server that the requests reach now (a server
  // that restarted is another run; see ServerCore::run): asked once a link
  // (the request server_run, on a link that a task's start did not tell
  // it already), and no request while the link stays. Empty when the
  // server does not say. In-process: the core's, asked of nothing.
  virtual std::string server_run() { return {}; }

  // A request that must reach the server but could not now (its end of a
  // task that its caller gave up on): sent again from a thread of the
  // transport, a second after each try, until the server answers it in any
  // words, no server listens there any more, the transport ends, or a
  // request's time (RAZUD_REQUEST_TIMEOUT) has passed. By
  // default (in-process, which always reaches its server) nothing is sent.
  virtual void send_later(std::string method, base::List args, base::Dict kwargs) {
    (void)method, (void)args, (void)kwargs;
  }
};

// While the `meanwhile` of a call_while runs on this thread: whether the
// answer it awaits has come (a look at the link, nothing read), so that
// work done meanwhile on speculation can stop once the answer may tell it
// is not wanted. False anywhere else, and where the transport cannot tell
// (in-process, where the answer comes before `meanwhile` runs).
bool answer_has_come();

// A persistent TCP link to a server; connects at the first request and
// reconnects at the next request after a broken link. Safe to share between
// threads (one request at a time).
std::shared_ptr<Transport> tcp_transport(Address address);

// Calls a server core in this process, through the same value encoding as
// the wire so that what a test sees is what a remote client would see.
std::shared_ptr<Transport> in_process_transport(std::shared_ptr<ServerCore> core);

// While an override is alive, every Connection of the process (the proxy
// `app::s`, `app::login()`, `connect(...)`) sends its requests to the given
// transport. Overrides nest; the innermost wins. For unit tests.
class TransportOverride {
 public:
  explicit TransportOverride(std::shared_ptr<Transport> transport);
  ~TransportOverride();
  TransportOverride(const TransportOverride&) = delete;
  TransportOverride& operator=(const TransportOverride&) = delete;

 private:
  std::shared_ptr<Transport> previous_;
};

class Table;

// A handle on a server. Copies share one link. Making a Connection never
// contacts the server; the first request does.
class Connection {
 public:
  // The address from RAZUD_HOST / RAZUD_PORT, read at the first request.
  Connection();
  explicit Connection(Address address);
  explicit Connection(std::shared_ptr<Transport> transport);

  // Logs in (with or without a user name); repeated logins are accepted.
  // Returns none. Over TCP, the same login again on a link that stays open
  // is answered without a request (the server's session holds it already);
  // every new link logs in as the last login did before anything else.
  base::Value login() const;
  base::Value login(std::string_view user) const;
  // Starts the measurement system; returns none.
  base::Value start() const;

  // Value under a dot-separated key; an inner key gives the sub-mapping.
  // A key that is not stored raises KeyError("'<key>'"). The key "." (or
  // the empty key) gives the whole tree.
  base::Value query(std::string_view key) const;
  // Names of the entries of namespace `ns` ("." for the top level) that
  // begin with `keyword` ("*": all), as a list of texts in stored order.
  base::Value query(std::string_view ns, std::string_view keyword) const;
  // Stores a value under a dot-separated key, making missing intermediate
  // mappings. Writing below a value that is not a mapping raises TypeError
  // naming both keys; nothing is changed then. Returns none.
  base::Value update(std::string_view key, const base::Value& value) const;
  // Stores every (key, value) pair of a list or tuple of pairs, in order, as
  // one request; all pairs are checked before any is written. Returns none.
  base::Value batchup(const base::Value& pairs) const;
  // Creates the entry `key` whole (a top-level entry for a key without "."),
  // replacing what was there. Returns none.
  base::Value create(std::string_view key, const base::Value& value) const;
  // Removes a key (KeyError when absent). Returns none.
  base::Value delete_(std::string_view key) const;
  // Empties the whole configuration tree. Returns none.
  base::Value clear() const;
  // Stores a snapshot of the tree now; returns its id (an int, from the task
  // id counter), which lookup() lists as "tid".
  base::Value checkpoint() const;
  // The whole tree now, as a mapping.
  base::Value snapshot() const;
  // The tree stored with the snapshot of `tid` (KeyError when not kept).
  base::Value snapshot(std::int64_t tid) const;
  // The stored snapshots, newest first: a list of mappings with "tid",
  // "kind" ("task" or "checkpoint") and "time" (seconds since the epoch).
  // The last 100 are kept.
  base::Value lookup() const;
  // The newest `limit` of them (a server that does not take a limit is
  // asked for all, and the list cut here).
  base::Value lookup(std::int64_t limit) const;
  // Instrument properties keyed "DEV.CH.Prop". read raises KeyError for a
  // property never written; write returns none.
  base::Value read(std::string_view name) const;
  base::Value write(std::string_view name, const base::Value& value) const;
  // The configuration table (`create`, `clear`).
  Table ss() const;
  // The stored record of a record id (KeyError when there is none).
  base::Value get_data_by_rid(std::int64_t rid) const;
  // Asks the server to stop a running task: True when it is now cancelled,
  // False when it had ended already (KeyError for an unknown task). Points
  // not yet measured are not measured; the task stores no record.
  base::Value cancel(std::int64_t tid) const;

  // A raw request (the methods above are thin forms of it).
  // The arguments are read in place (a record going out is not copied).
  base::Value call(std::string_view method, const base::List& args = {}, const base::Dict& kwargs = {}) const;
  // call(method, args) with `meanwhile` run while the server works on the
  // request (see Transport::call_while), its result read in `form`.
  base::Value call_while(std::string_view method, const base::List& args, const std::function<void()>& meanwhile,
                         wire::ResultForm form = wire::ResultForm::Whole) const;
  // call(method, args, kwargs), its result read in `form` (see
  // Transport::call_in): for a whole tree that the caller holds.
  base::Value call_in(wire::ResultForm form, std::string_view method, const base::List& args = {},
                      const base::Dict& kwargs = {}) const;

  // query(key), with lookup(limit) asked in the same round trip. While a
  // ReadMemo lives on this thread, the list of snapshots answers the
  // thread's next lookup(limit) of this server as the query's answer
  // answers its next query(key) (see ReadMemo); without one it is dropped.
  // The query's error raises as query's; the lookup's is left for the
  // lookup itself to meet.
  base::Value query_and_lookup(std::string_view key, std::int64_t limit) const;

  // Requests that only read (queries, "waveform_memory", ...), sent together
  // in one round trip: each one's outcome, in order (an error is its
  // outcome, not thrown). While a ReadMemo lives on this thread, each
  // query's answer answers the thread's next query(key) of this server, as
  // query_and_lookup's does, and what the memo held stays.
  std::vector<Transport::Outcome> read_together(const std::vector<Transport::Request>& requests) const;

  // Transport::check_server of the transport the requests go through: a
  // server that has gone raises as a request to it would, and costs no
  // request while it is there.
  void check_server() const;

  // Transport::server_run of the transport the requests go through.
  std::string server_run() const;
  // Transport::send_later of that transport.
  void send_later(std::string method, base::List args, base::Dict kwargs = {}) const;

  // The server_key of the transport the requests go through.
  std::string server_key() const;

  // Whether both share one link (one is a copy of the other).
  bool same_link(const Connection& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<struct ConnectionState> state_;
};

// The tree the newest task this process began on a server started with, as
// its task_begin answered it, with that tree's id. The next task_begin
// names the id, and the server leaves the tree out of its answer when it is
// still that one. It also serves the export of the registry that the next
// task starts with: that export is the newest stored snapshot, which is
// this tree when the newest task is the one this process started (a stored
// snapshot never changes, so the tree kept for the same server, task id and
// time is that snapshot).
void keep_task_tree(const std::string& server, std::int64_t tid, double time, std::string tree_id,
                    std::shared_ptr<const base::Value> tree);
// The id of the tree kept for `server` (empty when none is).
std::string kept_tree_id(const std::string& server);
// The tree kept for `server` under that id, if it is the one kept.
std::shared_ptr<const base::Value> kept_tree(const std::string& server, std::string_view tree_id);
// The kept tree of that snapshot (shared, read-only), if it is the one kept.
std::shared_ptr<const base::Value> kept_task_tree(const std::string& server, std::int64_t tid, double time);

// While one lives on a thread, a tree read of one key (`query(key)`) or a
// list of the newest snapshots (`lookup(limit)`) that the thread made
// through any connection to a server is answered again from that answer,
// until the thread sends that server any other request (a write, a task's
// start) or the memo ends. For the span of one call
// that reads the same key twice (a tool's check of its arguments and the
// experiment it runs): what another client writes meanwhile is read as if
// it had come a moment later. Memos nest; the outermost holds the reads.
class ReadMemo {
 public:
  ReadMemo();
  ~ReadMemo();
  ReadMemo(const ReadMemo&) = delete;
  ReadMemo& operator=(const ReadMemo&) = delete;

 private:
  bool outer_;
};

// The configuration table of a connection.
class Table {
 public:
  explicit Table(Connection connection) : connection_(std::move(connection)) {}
  // Adds (replaces) the top-level entry `key`. Returns none.
  base::Value create(std::string_view key, const base::Value& value) const;
  // Empties the whole table. Returns none.
  base::Value clear() const;

 private:
  Connection connection_;
};

// The client entry of the configuration adapters: a connection to the
// service `server_name` ("RazudServer"; any other name raises ValueError)
// at host and port. Does not contact the server.
Connection connect(std::string_view server_name, std::string host = "127.0.0.1", int port = 2088);

}  // namespace platform::razud
