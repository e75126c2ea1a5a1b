// The measurement server's core: every request, whatever carried it.
//
// Methods (positional or by keyword, Python style):
//   login(user=None) start()
//   server_run() -> the id of this run of the server (run()): a new one at
//     every start, so a client that began a task tells a server that has
//     restarted since from it
//   tree_id() -> the id of the configuration tree as it is, which
//     task_begin answers as "tree_id" (below) when the task's settings and
//     hooks change nothing
//   query(key) query(ns, keyword=kw) update(key, value) batchup(pairs)
//   create(key, value) delete(key) clear()
//   checkpoint() snapshot(tid=None) lookup(limit=None) (the newest `limit` snapshots)
//   read(name) write(name, value)
//   task_begin(title, signal, shots, hooks, chip=None, tree_id=None, settings=None)
//     -> {"tid", "time"[, "tree"], "tree_id", "instruments", "chip"[, "chip_data"], "seed", "run"}
//     ("settings": (key, value) pairs that are the task's own until it
//     finishes: its tree is the configuration tree with them written, all
//     or none, as a batchup writes them, and then its hooks; the
//     configuration tree takes only the hooks. The end of a task that
//     finishes writes them into it, ahead of its after-hooks, in the one
//     synced write that stores its record; a task that ends otherwise, is
//     cancelled (by a request, or as its client's link closes) or is ended
//     by a restart never writes them. Until then they keep their room in
//     the tree (Budget::held: every write leaves it), and the server holds
//     their text)
//     ("tree": the tree the task starts on (as above), left out when the
//     caller's `tree_id` is the id of that tree: "tree_id", a text given by
//     the tree's content; "chip": the id of the server's chip, a text that
//     changes with it, or None when the server has no chip; "chip_data": the
//     chip itself, when the caller's `chip` is not that id; "seed": the
//     server's noise seed (ServerOptions::seed), from which and the task's
//     id the simulated instruments draw the task's own noise; "run": the id
//     of this run of the server)
//   chip() -> the chip the server was started with: the simulated chip's
//     truth (physics, and which instrument channel reaches which element),
//     kept apart from the configuration tree; None without one
//   waveform_memory() -> what the waveform channels of each element of the
//     chip hold: {element: {"channel", "samples", "rate"}}
//     (waveform_memory.hpp); None without a chip
//   task_end(tid, hooks, status, error, record, run=None) -> rid or None
//     (`run`: the id of the server's run that began the task; an end that
//     names another run changes nothing and is refused as a RuntimeError
//     naming the restart, and so is a cancel's)
//     (a finished task's settings that can no longer be written, where
//     another client made a key on their way hold a value that is not a
//     mapping, say, are left out and logged: its record and after-hooks
//     are stored all the same)
//     (on a task cancelled meanwhile its after-hooks are written and no
//     record is stored; an end with a status other than "cancelled" is then
//     a CancelledError that says why the task ended: "task 2 was cancelled
//     before its end came: its client closed the link before it heard of
//     the task's start; no record is stored, and its after-hooks are
//     written", or "..., by a request to cancel it; ...")
//     (a task's end is applied once: any end after it, whatever its status,
//     changes nothing and is a ValueError "task 2 has ended already")
//   task_status(tid) get_data_by_rid(rid)
//   cancel(tid, run=None) -> True when the running task is now cancelled, False when it
//     had ended already (KeyError for an unknown task). The client running the
//     task's points stops before its next point; the task keeps the status
//     "cancelled" and stores no record (task_end still writes its after-hooks,
//     as above).
// With the test interface switched on, also:
//   _test_fail(method, n, kind="RuntimeError", message="injected failure")
//   _test_calls() _test_reset()
// The tree is held to what a client reads of an answer (ServerOptions::
// max_answer_bytes): a write that would make it, with the instrument settings
// and what a task's start carries beside them, longer is refused naming the
// key (state.hpp, Budget); a tree that is longer already (a state of an
// earlier version) is served, but what needs it whole (task_begin,
// checkpoint, query("."), snapshot()) is refused naming its largest keys,
// and so is any other answer longer than the limit. The same holds for the
// entries of their mappings (ServerOptions::max_tree_entries), also for a
// stored snapshot's tree. Values are kept in the server's form (stored.hpp).
// Requests are served one at a time (one lock), but for the reads of stored
// records and of stored snapshots' trees (other than the tree as it is) of a
// state kept in a file, which go on beside them and beside each other
// (record_reader.hpp) and answer the stored text (in the form of messages);
// a snapshot's tree is checked against the limits beside them too. Every answer of a link's request asks the link for its room
// in dispatch, whatever its method, and a request whose client has gone
// is not served (Session). Every change is one
// transaction of the store (store.hpp; in memory unless persist() names a
// file): with a file it is synced to disk before the answer, and a change
// that cannot be recorded is answered with the error and not applied.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"
#include "platform/razud/record_reader.hpp"
#include "platform/razud/state.hpp"
#include "platform/razud/store.hpp"
#include "platform/razud/stored.hpp"

namespace platform::razud {

struct ServerOptions {
  // Offer the _test_* methods and keep the call log.
  bool test_interface = false;
  // The longest answer a client reads (0: RAZUD_MAX_ANSWER_BYTES as the
  // server starts, client.hpp's max_answer_bytes()): the tree, with what a
  // task's start carries beside it, is held to it.
  std::size_t max_answer_bytes = 0;
  // The noise seed of this run of the server (0 to 2^63 - 1): every task's
  // start answers it, and the simulated instruments draw each task's noise
  // from it and the task's id, so that the same calls to a server of the
  // same seed and state measure the same records. None: a seed drawn at
  // random as the server starts (seed()).
  std::optional<std::uint64_t> seed = std::nullopt;
  // The most entries that the tree's and the instrument settings' mappings
  // may hold together (0: RAZUD_MAX_TREE_ENTRIES as the server starts,
  // client.hpp's max_tree_entries()).
  std::size_t max_tree_entries = 0;
};

// What the server knows of one client link.
struct Session {
  std::string user;
  bool logged_in = false;
  // The task begun by the link's latest request (0: that was no task's
  // start): a client that closes the link then gave up on the start.
  std::int64_t begun = 0;
  // The task whose end the link's latest request asked for (0: none).
  std::int64_t ended = 0;
  // The link's rule over the answers it makes (unset: none, a request made
  // in process). Every answer of kRoomFrom bytes or more asks `room` for its
  // bytes before it is made (ask_room): the link's server may refuse, and
  // what it throws answers the request. `gone` says whether the link's
  // client has gone (its link was reset, or a send to it failed; a client
  // that only ended its side waits for its answers): no work is done and no
  // answer made for nobody, and the request ends in ClientGone. It is asked
  // as every request comes to its method, and again before a large answer
  // is made and between the pieces of one made in pieces (a stored
  // record's read, a stored snapshot's read and check).
  std::function<void(std::size_t bytes)> room;
  std::function<bool()> gone;
  static constexpr std::size_t kRoomFrom = std::size_t{1} << 20;

  // Asks for the room of an answer of `bytes` (at most) about to be made,
  // once per request (a request that asked while it made its answer, as a
  // read of a stored record does before it reads it, is not asked again as
  // it goes out; a task's start asks before it starts the task, for the
  // most that its answer may take). A small answer asks nothing, and is
  // settled so too.
  void ask_room(std::size_t bytes);
  // Whether this request's answer is settled: it has its room, or needs
  // none.
  bool has_room() const { return roomed_; }
  // The bytes of room that it was given (0: none asked).
  std::size_t room_given() const { return given_; }
  // A new request begins.
  void next_request() {
    begun = ended = 0;
    roomed_ = false;
    given_ = 0;
  }

 private:
  bool roomed_ = false;
  std::size_t given_ = 0;
};

// The client of a link went before its answer was made: nothing is sent.
class ClientGone : public std::exception {
 public:
  const char* what() const noexcept override { return "the client has gone"; }
};

class ServerCore {
 public:
  // `tree` seeds the configuration tree and is the server's chip (none when
  // empty). A chip whose instruments' waveform memory is not a whole number
  // is a ValueError (waveform_memory.hpp), here and in set_chip.
  explicit ServerCore(base::Dict tree = {}, ServerOptions options = {});
  ~ServerCore();

  // Replaces the chip (the truth the simulated instruments measure); the
  // configuration tree stays as it is. For the server's owner only: no
  // request reaches it.
  void set_chip(base::Dict chip);

  // The noise seed every task's start answers (ServerOptions::seed, or the
  // one drawn at start).
  std::uint64_t seed() const { return seed_; }

  // The id of this run of the server: a random text drawn at start, so that
  // a client tells a server that restarted on the same address from the one
  // that began its task (server_run(), and "run" in a task's start).
  const std::string& run() const { return run_; }
  // The most entries that the tree's and the instrument settings' mappings
  // may hold together.
  std::size_t entry_limit() const { return entry_limit_; }

  // Makes the state durable in `path` (see StateStore): an existing file
  // replaces the seed tree, a new one is written from it.
  void persist(const std::string& path, StoreOptions options = {});

  // A request made in this process: its arguments go through the wire's
  // encoding, as a client's would, and its answer comes back whole.
  base::Value call(std::string_view method, const base::List& args, const base::Dict& kwargs,
                   Session& session);
  // A request read off a link (wire::decode_request), its arguments taken
  // over. The answer may hold values in the server's form (stored.hpp):
  // it is for wire::encode_result.
  base::Value call(std::string_view method, base::List&& args, base::Dict&& kwargs, Session& session);
  // With a session of its own (in-process use).
  base::Value call(std::string_view method, const base::List& args = {},
                   const base::Dict& kwargs = {});

  // The client of the link of `session` closed it (or went away). When its
  // latest request began a task, the client gave up on that start without
  // hearing of the task (its wait ran out, or its call was cancelled): the
  // task, still running, ends "cancelled" (as cancel() ends it), so that no
  // task is left running for good. A link that the server closes itself
  // (to make room, after its idle time, for a line it refused, at its stop:
  // its client reopens it, and goes on with its task) is not one: the link's
  // server calls this only for a link whose client ended it.
  void link_closed(Session& session);
  // The answer to the start of task `tid` never reached its client: its
  // link's server closed the link itself before the client had taken it
  // (for the answers it held, after its idle time). Nobody knows the task's
  // id, so the task, if still running, ends "cancelled" as above.
  void start_untaken(std::int64_t tid);

  // The names of the methods that requests reach, in the order of the
  // server's table (those of the test interface too, when asked).
  static std::vector<std::string> method_names(bool with_test_interface = false);

  // Test interface (also reachable in process without the option).
  // The n-th call (counting from now, 1 = the next) of `method` raises an
  // error of `kind` with `message` before doing anything.
  void fail_at(std::string method, std::int64_t n, std::string kind = "RuntimeError",
               std::string message = "injected failure");
  // The calls made since the last reset, oldest first: (method, args, kwargs)
  // tuples, their values whole. Kept while the test interface is on (at most
  // the last 100000).
  base::List calls() const;
  // Forgets the call log and the pending failures.
  void reset_test();

  // The clock of snapshots ("time"), seconds since the epoch; replaceable.
  std::function<double()> clock;

  // A copy of the state held in memory, its values whole (for tests and
  // tools).
  State state() const;

  // What a task's start answers beside the tree and the instrument
  // settings, at most (its ids and numbers); the chip comes on top.
  static constexpr std::size_t kAnswerOverhead = 1024;
  // The containers around the tree and the instrument settings in a task's
  // start ({"id": n, "result": {"tree": ..., "instruments": ...}}).
  static constexpr std::size_t kAnswerNesting = 2;

 private:
  struct Method;
  static const std::vector<Method>& methods();
  // Under `lock` (held on entry; a method that reads stored records may
  // release it for the read).
  base::Value dispatch(std::string_view method, base::List&& args, base::Dict&& kwargs, Session& session,
                       std::unique_lock<std::mutex>& lock);
  // Ends running task `tid` "cancelled" with `why` (after "cancelled: ").
  void cancel_unheard(std::int64_t tid, std::string_view why);
  // The answer `v` as its link sends it: every answer of a link asks for
  // its room here, unless its method asked before it ran or while it made
  // its answer (Session::ask_room; MemoryError passes when there is none).
  static base::Value answerable(Session& session, base::Value v);
  // What answers `v` of the state, whose wire form takes `bytes`, asking
  // for its room as it is made: `v`, or, when it is large, its text in the
  // message form made now from the state (the one copy its answer line
  // needs; a value kept as its text is shared as it is).
  static base::Value answer_from(Session& session, const base::Value& v, std::size_t bytes);
  // Records and applies one change; `effects` writes what it does to
  // tasks, snapshots and records in the same transaction.
  // `synced` false: committed without a sync of its own (StateStore::begin);
  // the caller syncs it before it answers.
  // Refused, naming the key, when it would make the tree or the instrument
  // settings more than an answer may carry (Budget); `method` names the
  // request in that refusal.
  void change(std::string_view method, base::Value change, const std::function<void()>& effects = {},
              bool synced = true);
  Budget budget(std::string_view method) const;
  // Raises, naming the largest keys, when the tree and the instrument
  // settings are more than a task's start may carry (a state of an earlier
  // version can hold more); the text begins with "METHOD(): " (nothing for
  // an empty method).
  void check_tree_fits(std::string_view method) const;
  // The same for the entries of their mappings; `m` begins the text.
  void check_entries_fit(const std::string& m) const;
  // Refuses to answer a value that a client could not read: `what` makes
  // the phrase that names it (which takes "takes"); `advice` ends the
  // refusal. The bytes of its wire form when it fits, or, for an answer
  // that needs no room (below Session::kRoomFrom), at most that many.
  std::size_t fits_answer(std::string_view method, const std::function<std::string()>& what, const base::Value& v,
                          std::string_view advice = {}) const;
  // The tree's encoded form now, made again after a change of the tree.
  const std::shared_ptr<wire::Encoded>& encoded_tree();
  void install_chip(base::Dict chip);
  void check_injected(std::string_view method);

  // Handlers (lock held).
  base::Value do_query(const base::Value& key, const base::Value& keyword, Session& session);
  // Reads a snapshot's tree that is not the tree as it is off the store
  // through the reader, without the lock (stored_snapshot), when it can.
  base::Value do_snapshot(const base::Value& tid, Session& session, std::unique_lock<std::mutex>& lock);
  // Refuses, in the words of snapshot(), the stored tree of snapshot `tid`
  // when an answer cannot carry it or it holds too many entries.
  void check_snapshot_fits(std::int64_t tid, const base::Value& tree) const;
  // The answer made of the stored text of snapshot `tid`'s tree, read off
  // the store: without the lock, as it reads only the limits (which stay as
  // the server began); ClientGone once its client has gone.
  base::Value stored_snapshot(std::int64_t tid, std::string text, Session& session) const;
  base::Value do_lookup(const base::Value& limit);
  base::Value do_task_begin(std::vector<base::Value>& a);
  // `settings`: the start's pairs (none: it has none).
  base::Value start_task(std::vector<base::Value>& a, base::Value settings);
  base::Value do_task_end(std::vector<base::Value>& a);
  // What the settings of a running task's start hold until it ends: their
  // wire text, and the most they can grow the tree by when written, in
  // bytes and entries (the room they keep there).
  struct Held {
    std::string pairs;
    std::size_t bytes = 0;
    std::size_t entries = 0;
  };
  static Held held_of(const base::Value& pairs);
  // Refuses a start whose settings' room does not fit beside the tree and
  // the rooms held already.
  void check_room(const Held& held) const;
  // Forgets the settings of task `tid`, giving their room back.
  void release(std::int64_t tid);
  base::Value do_task_status(const base::Value& tid);
  base::Value do_cancel(const base::Value& tid);
  // Refuses an end or cancel of task `tid` that names (`run`) another run
  // of the server than this one; none names no run.
  void check_run(const char* method, const base::Value& tid, const base::Value& run) const;
  base::Value do_get_data(const base::Value& rid, Session& session, std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  State state_;
  std::shared_ptr<const base::Value> chip_;
  std::string chip_id_;
  std::size_t chip_bytes_ = 0;
  std::size_t answer_limit_ = 0;
  std::size_t entry_limit_ = 0;
  std::uint64_t seed_ = 0;
  std::string run_;
  // The tasks cancelled in this run whose end has not come yet: the first
  // end of each writes its after-hooks, and any later one is refused as the
  // end of an ended task. None is awaited after a restart: the end of a
  // task cancelled before it names the earlier run and is refused as such,
  // and one that names no run is taken as a later end.
  std::set<std::int64_t> awaiting_end_;
  // The tree's stored text and its id as of tree_changes = tree_text_at_
  // (nothing yet while tree_text_at_ is unset): a task that starts on the
  // same tree stores, names and sends it without writing it out again.
  std::shared_ptr<wire::Encoded> tree_text_;
  std::string tree_id_;
  std::optional<std::uint64_t> tree_text_at_;
  // The answer to waveform_memory as of tree_changes = waveform_memory_at_
  // (it follows from the chip and the tree alone).
  std::shared_ptr<wire::Encoded> waveform_memory_;
  std::optional<std::uint64_t> waveform_memory_at_;
  const std::shared_ptr<wire::Encoded>& encoded_waveform_memory();
  std::unique_ptr<StateStore> store_;
  // The settings of each running task that started with some, by task id,
  // until the task ends or is cancelled; their rooms together.
  std::map<std::int64_t, Held> held_;
  std::size_t held_bytes_ = 0;
  std::size_t held_entries_ = 0;
  // The reader of stored records and snapshots beside store_ (none yet, or
  // none for this store once `reader_tried_`).
  std::shared_ptr<RecordReader> reader_;
  bool reader_tried_ = false;
  // Held while a snapshot's tree read off the store is checked (not the
  // server's lock): its values, made beside its text, are what no room
  // counts, so one tree's at a time.
  mutable std::mutex stored_check_mu_;
  // The reader of the store, opened at its first use (under the lock);
  // none for a state in memory or one it cannot read.
  std::shared_ptr<RecordReader> record_reader();
  // Closes the reader of the store about to close or be replaced.
  void close_reader();
  ServerOptions options_;
  Session own_session_;
  struct Injection {
    std::int64_t remaining;
    std::string kind;
    std::string message;
  };
  std::map<std::string, std::vector<Injection>, std::less<>> injections_;
  base::List calls_;
};

}  // namespace platform::razud
