/*
 * Serves clients' requests against a configuration tree and instrument settings kept in state_,
 * with every method in one static table looked up by name. A request goes from call through
 * dispatch, which, under mu_, logs it when the test interface is on, fires any injected failure,
 * binds its arguments, asks its session for room when the answer may be large, and runs the
 * method. Every change of state goes through change, which records and applies it in one store
 * transaction and reads the state back if that fails. The encoded tree and waveform memory are
 * cached, and each stays valid only while state_.tree_changes equals the count it was made at.
 */
#include "platform/razud/server_core.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/text_head.hpp"
#include "platform/razud/change_of.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_args.hpp"
#include "platform/razud/store.hpp"
#include "platform/razud/stored.hpp"
#include "platform/razud/tree.hpp"
#include "platform/razud/tree_size.hpp"
#include "platform/razud/waveform_memory.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

using base::Value;
using Bound = std::vector<Value>;

using server_args::bind;
using server_args::int_arg;
using server_args::pair_list;
using server_args::Param;
using server_args::text_arg;

namespace {

// The test call log keeps at most this many requests; dispatch drops the oldest to make room for a
// new one.
constexpr std::size_t kCallLogLimit = 100000;

// The default of the `clock` member, from which checkpoint times are taken: wall-clock seconds
// since the epoch, with a fraction.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The most a noise seed may be: it travels as a JSON integer of 64 bits.
constexpr std::uint64_t kMostSeed = (std::uint64_t{1} << 63) - 1;

// A seed of this run, drawn from the system's source of randomness.
std::uint64_t random_seed() {
  std::random_device source;
  const std::uint64_t high = source(), low = source();
  // The first draw fills the upper bits and the second the lower bits; the mask clears bit 63, so
  // a drawn seed never exceeds kMostSeed.
  return ((high << 32) ^ low) & kMostSeed;
}

// A run's id: 16 hexadecimal digits drawn at random.
std::string run_id() {
  std::random_device source;
  char text[17];
  // Each draw is printed as 8 zero-padded hexadecimal digits; the 16 digits and the terminator
  // fill the 17 chars.
  std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(source()), static_cast<unsigned>(source()));
  return text;
}

}  // namespace

// Returns the encoded size of v, or throws a ValueError naming the method, the value, its size
// and, for a mapping, its largest keys. `what` is a function, so its description is built only on
// failure.
std::size_t ServerCore::fits_answer(std::string_view method, const std::function<std::string()>& what,
                                    const Value& v, std::string_view advice) const {
  const std::size_t limit = answer_limit_;
  // (Most answers are small at a glance, and need no room: only one that
  // may not be is measured.)
  if (const std::size_t most = wire::encoded_size_at_most(v);
      most < Session::kRoomFrom && most + ServerCore::kAnswerOverhead <= limit) {
    // Returns the cheap upper bound, not the exact size; since it is below kRoomFrom, answer_from
    // asks no room for it.
    return most;
  }
  // The exact size is measured only when the bound is large or over the limit, because a value
  // whose bound is too large may still fit.
  const std::size_t bytes = wire::encoded_size(v);
  if (bytes + ServerCore::kAnswerOverhead <= limit) return bytes;
  std::string text = std::string(method) + "(): " + what() + " takes " + std::to_string(bytes) + " bytes, " +
                     tree_size::beyond_room("an answer", limit, ServerCore::kAnswerOverhead, "the rest of the answer");
  if (v.is_dict()) {
    const auto keys = tree_size::largest(v.as_dict(), bytes);
    if (!keys.empty()) text += "; its largest keys: " + tree_size::list_largest(keys);
  }
  throw base::ValueError(text + std::string(advice));
}

void Session::ask_room(std::size_t bytes) {
  // Once roomed_ is set, later calls do nothing; without a room callback nothing is asked.
  if (roomed_ || !room) return;
  // (An answer known to be small needs no room, nor another look.)
  if (bytes >= kRoomFrom) {
    // A departed client is given no room: the request ends here.
    if (gone && gone()) throw ClientGone();
    room(bytes);
    given_ = bytes;
  }
  roomed_ = true;
}

// Asks the session for room first, then hands back either v itself or its answer text, built at
// the given size, when a room callback exists and the answer is large.
Value ServerCore::answer_from(Session& session, const Value& v, std::size_t bytes) {
  session.ask_room(bytes);
  // (A value kept as its text is shared: its answer line is its one copy.)
  if (!session.room || bytes < Session::kRoomFrom || wire::encoded_of(v) != nullptr) return v;
  return wire::answer_text(v, bytes);
}

// One served method: `params` feed bind, `test_only` hides it unless the test interface is on, and
// exactly one of `run` and `run_unlocking` is set.
struct ServerCore::Method {
  const char* name;
  std::vector<Param> params;
  bool test_only = false;
  std::function<Value(ServerCore&, Bound&, Session&)> run;
  // Instead of `run`: run with the lock held on entry, which it may
  // release for work that reads nothing the lock keeps (a stored record).
  std::function<Value(ServerCore&, Bound&, Session&, std::unique_lock<std::mutex>&)> run_unlocking = nullptr;
  // For a method whose work stands once it has run (a task's start): the
  // most that its answer may take, worked out before it runs, so that its
  // room is asked (and refused) before anything is done.
  std::function<std::size_t(ServerCore&, const Bound&)> answer_at_most = nullptr;
};

// Built once on first use; dispatch scans it by name, and method_names lists the methods in this
// order.
const std::vector<ServerCore::Method>& ServerCore::methods() {
  static const std::vector<Method> table = {
      {"login", {{"user", false}}, false,
       [](ServerCore&, const Bound& a, Session& s) {
         s.logged_in = true;
         // The user argument is optional; None leaves the session's user empty.
         s.user = a[0].is_none() ? "" : text_arg("login", "user", a[0]);
         return Value();
       }},
      {"start", {}, false, [](ServerCore&, const Bound&, Session&) { return Value(); }},
      {"server_run", {}, false, [](ServerCore& c, const Bound&, Session&) { return Value(c.run_); }},
      {"tree_id", {}, false,
       [](ServerCore& c, const Bound&, Session&) {
         // Called for its side effect: it recomputes tree_id_ when the tree has changed since the
         // last encoding.
         c.encoded_tree();
         return Value(c.tree_id_);
       }},
      {"query", {{"key"}, {"keyword", false}}, false,
       [](ServerCore& c, const Bound& a, Session& s) { return c.do_query(a[0], a[1], s); }},
      {"update", {{"key"}, {"value"}}, false,
       [](ServerCore& c, Bound& a, Session&) {
         // The key is checked to be text before it is moved into the change record; the returned
         // text is not needed.
         text_arg("update", "key", a[0]);
         c.change("update", ChangeOf("update", 2).with("key", std::move(a[0])).with("value", std::move(a[1])).done());
         return Value();
       }},
      {"batchup", {{"pairs"}}, false,
       [](ServerCore& c, Bound& a, Session&) {
         // The pairs are normalized before recording, and "batchup" names the argument in their
         // errors.
         c.change("batchup", ChangeOf("batchup", 1).with("pairs", pair_list(std::move(a[0]), "batchup")).done());
         return Value();
       }},
      {"create", {{"key"}, {"value"}}, false,
       [](ServerCore& c, Bound& a, Session&) {
         text_arg("create", "key", a[0]);
         c.change("create", ChangeOf("create", 2).with("key", std::move(a[0])).with("value", std::move(a[1])).done());
         return Value();
       }},
      {"delete", {{"key"}}, false,
       [](ServerCore& c, const Bound& a, Session&) {
         c.change("delete", base::dict({{"op", "delete"}, {"key", text_arg("delete", "key", a[0])}}));
         return Value();
       }},
      {"clear", {}, false,
       [](ServerCore& c, const Bound&, Session&) {
         c.change("clear", base::dict({{"op", "clear"}}));
         return Value();
       }},
      {"checkpoint", {}, false,
       [](ServerCore& c, const Bound&, Session&) {
         // A checkpoint is refused while the tree and settings could not fit in a task's start.
         // The snapshot is written inside the change's effects, so a failing put_snapshot rolls
         // back the checkpoint's record too.
         c.check_tree_fits("checkpoint");
         // The new tid is the next after the last one; the method returns it.
         const std::int64_t tid = c.state_.last_tid + 1;
         const double time = c.clock();
         c.change("checkpoint", base::dict({{"op", "checkpoint"}, {"tid", tid}, {"time", time}}), [&] {
           const auto& tree = c.encoded_tree();
           c.store_->put_snapshot(tid, "checkpoint", time, tree->text(), c.tree_id_);
         });
         return Value(tid);
       }},
      {"snapshot", {{"tid", false}}, false, nullptr,
       [](ServerCore& c, const Bound& a, Session& s, std::unique_lock<std::mutex>& lock) {
         return c.do_snapshot(a[0], s, lock);
       }},
      {"lookup", {{"limit", false}}, false, [](ServerCore& c, const Bound& a, Session&) { return c.do_lookup(a[0]); }},
      {"read", {{"name"}}, false,
       [](ServerCore& c, const Bound& a, Session& s) {
         const std::string& name = text_arg("read", "name", a[0]);
         // A missing name gives a null pointer, reported as a KeyError carrying the name's repr.
         const Value* v = c.state_.instruments.find(Value(name));
         if (!v) throw base::KeyError(base::repr_text(name));
         const auto what = [&] { return "the instrument setting " + base::repr_text(name); };
         // The size is checked against the answer limit before answer_from asks for room.
         return answer_from(s, *v, c.fits_answer("read", what, *v));
       }},
      {"write", {{"name"}, {"value"}}, false,
       [](ServerCore& c, Bound& a, Session&) {
         text_arg("write", "name", a[0]);
         c.change("write", ChangeOf("write", 2).with("name", std::move(a[0])).with("value", std::move(a[1])).done());
         return Value();
       }},
      {"chip", {}, false,
       [](ServerCore& c, const Bound&, Session& s) {
         // The chip's size was stored by install_chip, so it is not measured again; with no chip
         // the answer is None.
         return c.chip_ ? answer_from(s, *c.chip_, c.chip_bytes_) : Value();
       }},
      {"waveform_memory", {}, false,
       [](ServerCore& c, const Bound&, Session&) {
         // The waveform memory is derived from the chip, so without a chip the answer is None.
         return c.chip_ ? Value(std::static_pointer_cast<base::Object>(c.encoded_waveform_memory())) : Value();
       }},
      {"task_begin",
       {{"title"}, {"signal"}, {"shots"}, {"hooks", false, base::List{}}, {"chip", false}, {"tree_id", false},
        {"settings", false}},
       false,
       [](ServerCore& c, Bound& a, Session& s) {
         Value started = c.do_task_begin(a);
         // The session records the tid that do_task_begin put in its answer.
         s.begun = started.as_dict().find_text("tid")->as_int();
         return started;
       },
       nullptr,
       // The tree as its settings and hooks may leave it (a pair's dotted
       // key may make a mapping of each of its parts), unless its client
       // holds the tree that stays as it is; the instrument settings; the
       // chip, unless its client holds it; and the rest. Never more than an
       // answer may carry, which every change keeps the tree to.
       [](ServerCore& c, const Bound& a) {
         // Hooks or settings count as none when absent or when their encoding takes at most 2
         // bytes.
         const auto none = [](const Value& pairs) { return pairs.is_none() || wire::encoded_size(pairs) <= 2; };
         const auto held = [](const Value& id, const std::string& as) { return id.is_text() && id.as_text() == as; };
         std::size_t bytes = c.state_.instrument_bytes + kAnswerOverhead;
         // Evaluated left to right: encoded_tree refreshes tree_id_ only once the other tests pass
         // and before held compares against it.
         const bool same_tree = none(a[3]) && none(a[6]) && a[5].is_text() && c.encoded_tree() &&
                                held(a[5], c.tree_id_);
         // The settings and hooks are weighed four times over, as room for what they may add to
         // the tree.
         if (!same_tree) bytes += c.state_.tree_bytes + 4 * (wire::encoded_size(a[3]) + wire::encoded_size(a[6]));
         if (!held(a[4], c.chip_id_)) bytes += c.chip_bytes_;
         // Capped, so the room asked never exceeds the limit. For example, a client holding both
         // the tree and the chip, with no hooks or settings, needs only instrument_bytes plus the
         // overhead.
         return std::min(c.answer_limit_, bytes);
       }},
      {"task_end",
       {{"tid"}, {"hooks", false, base::List{}}, {"status"}, {"error", false, ""},
        {"record", false}, {"run", false}},
       false,
       [](ServerCore& c, Bound& a, Session& s) {
         // The tid and run are checked before the session records the tid as ended; only an int
         // tid is recorded.
         c.check_run("task_end", a[0], a[5]);
         if (a[0].is_int()) s.ended = a[0].as_int();
         return c.do_task_end(a);
       }},
      {"task_status", {{"tid"}}, false,
       [](ServerCore& c, const Bound& a, Session&) { return c.do_task_status(a[0]); }},
      {"cancel", {{"tid"}, {"run", false}}, false,
       [](ServerCore& c, const Bound& a, Session&) {
         c.check_run("cancel", a[0], a[1]);
         return c.do_cancel(a[0]);
       }},
      {"get_data_by_rid", {{"rid"}}, false, nullptr,
       [](ServerCore& c, const Bound& a, Session& s, std::unique_lock<std::mutex>& lock) {
         return c.do_get_data(a[0], s, lock);
       }},
      {"_test_fail",
       {{"method"}, {"n"}, {"kind", false, "RuntimeError"}, {"message", false, "injected failure"}},
       true,
       [](ServerCore& c, const Bound& a, Session&) {
         // All three arguments are checked before the injection is added under the method's name.
         c.injections_[text_arg("_test_fail", "method", a[0])].push_back(
             Injection{int_arg("_test_fail", "n", a[1]), text_arg("_test_fail", "kind", a[2]),
                       text_arg("_test_fail", "message", a[3])});
         return Value();
       }},
      {"_test_calls", {}, true,
       [](ServerCore& c, const Bound&, Session& s) {
         // The log is lent to its answer, which is made as its line in the
         // room it asks (no copy of the log beside it), and is put back.
         Value log(std::move(c.calls_));
         // Back moves the list into calls_ on every exit, an exception from answer_from included.
         // Declared after log, it is destroyed before log.
         struct Back {
           base::List& calls;
           Value& log;
           ~Back() { calls = std::move(log.as_list()); }
         } back{c.calls_, log};
         return answer_from(s, log, wire::encoded_size(log));
       }},
      {"_test_reset", {}, true,
       [](ServerCore& c, const Bound&, Session&) {
         // The log and all injected failures are cleared together, as reset_test does.
         c.calls_.clear();
         c.injections_.clear();
         return Value();
       }},
  };
  return table;
}

// A zero limit in the options means the default from max_answer_bytes() or max_tree_entries().
ServerCore::ServerCore(base::Dict tree, ServerOptions options)
    : clock(now_seconds),
      answer_limit_(options.max_answer_bytes ? options.max_answer_bytes : max_answer_bytes()),
      entry_limit_(options.max_tree_entries ? options.max_tree_entries : max_tree_entries()),
      options_(options) {
  seed_ = options.seed ? *options.seed : random_seed();
  // Only a seed given in the options can fail this check, since a drawn seed is masked to
  // kMostSeed.
  if (seed_ > kMostSeed) {
    throw base::ValueError("the noise seed must be a whole number from 0 to " + std::to_string(kMostSeed) + ", not " +
                           std::to_string(seed_));
  }
  run_ = run_id();
  // The same dictionary given as the tree also becomes the chip, through a copy, since
  // install_chip takes it by value.
  if (!tree.empty()) install_chip(tree);
  // The seed in the server's form, as a request would have brought it.
  std::string seed;
  wire::encode_to(seed, tree);
  // Encoding and decoding again leave the tree's values in the stored form that a decoded request
  // gives.
  state_.tree = std::move(wire::decode_stored(seed).as_dict());
  // The byte and entry counts must match the new tree, because check_tree_fits, budget and the
  // task-start estimate read them.
  recount(state_);
  // The store opens with an empty path until persist gives one.
  store_ = StateStore::open("", state_);
}

void ServerCore::install_chip(base::Dict chip) {
  // The waveform memory is checked before anything is kept, so a refused chip leaves the previous
  // one in place.
  check_waveform_memory(chip);
  const std::string text = wire::encode(Value(chip));
  chip_id_ = content_id(text);
  chip_bytes_ = text.size();
  chip_ = std::make_shared<const Value>(std::move(chip));
  // The cached waveform memory was derived from the previous chip, so it is dropped.
  waveform_memory_at_.reset();
}

void ServerCore::set_chip(base::Dict chip) {
  std::lock_guard lock(mu_);
  install_chip(std::move(chip));
}

ServerCore::~ServerCore() { close_reader(); }

void ServerCore::persist(const std::string& path, StoreOptions options) {
  std::lock_guard lock(mu_);
  // The caches are dropped before the store reopens, since their tree_changes counts may no longer
  // match the state it opens with.
  tree_text_at_.reset();
  waveform_memory_at_.reset();
  close_reader();
  store_ = StateStore::open(path, state_, options);
  awaiting_end_.clear();
  held_.clear();
  held_bytes_ = held_entries_ = 0;
  try {
    // With an empty method name the message has no "method(): " prefix; a tree too large is only
    // logged.
    check_tree_fits({});
  } catch (const base::ValueError& e) {
    // Served all the same: the keys can be removed.
    spdlog::warn("the state {}: {}", base::repr_text(path), e.message());
  }
}

State ServerCore::state() const {
  std::lock_guard lock(mu_);
  State s = state_;
  // The copy's values are materialized, so the caller gets plain values rather than encoded text
  // shared with the server.
  s.tree = std::move(wire::materialize(Value(std::move(s.tree))).as_dict());
  s.instruments = std::move(wire::materialize(Value(std::move(s.instruments))).as_dict());
  return s;
}

Budget ServerCore::budget(std::string_view method) const {
  // The chip and the answer's overhead are reserved from the limit, and nesting is allowed up to
  // what the answer's own wrapping leaves.
  return Budget{method,       answer_limit_, chip_bytes_ + kAnswerOverhead, wire::kMaxNesting - kAnswerNesting,
                entry_limit_, held_bytes_,   held_entries_};
}

void ServerCore::check_tree_fits(std::string_view method) const {
  const std::size_t limit = answer_limit_;
  const std::size_t reserve = chip_bytes_ + kAnswerOverhead;
  const std::string m = method.empty() ? std::string() : std::string(method) + "(): ";
  // For example, with limit 1000, reserve 200, tree 600 and instruments 300, the total of 1100
  // exceeds the limit and the tree, being the larger, is named.
  if (state_.tree_bytes + state_.instrument_bytes + reserve <= limit) {
    check_entries_fit(m);
    return;
  }
  // On a tie the tree is named, since the instruments must be strictly larger.
  if (state_.instrument_bytes > state_.tree_bytes) {
    throw base::ValueError(
        m + "the instrument settings take " + std::to_string(state_.instrument_bytes) + " bytes, " +
        tree_size::beyond_room("a task's start", limit, reserve + state_.tree_bytes,
                               "the chip, the configuration tree and the rest of the answer") +
        "; write smaller values over the largest: " +
        tree_size::list_largest(tree_size::largest(state_.instruments, state_.instrument_bytes)));
  }
  throw base::ValueError(m + "the configuration tree takes " + std::to_string(state_.tree_bytes) + " bytes, " +
                         tree_size::beyond_room("a task's start", limit, reserve + state_.instrument_bytes,
                                                "the chip, the instrument settings and the rest of the answer") +
                         "; remove its largest keys: " +
                         tree_size::list_largest(tree_size::largest(state_.tree, state_.tree_bytes)));
}

void ServerCore::check_entries_fit(const std::string& m) const {
  const std::size_t tree = state_.tree_entries;
  const std::size_t instruments = state_.instrument_entries;
  // The entries of the tree and the settings together count against one limit; on a tie the tree
  // is blamed.
  if (tree + instruments <= entry_limit_) return;
  constexpr auto kEntries = tree_size::Measure::Entries;
  if (instruments > tree) {
    throw base::ValueError(m + "the instrument settings hold " + std::to_string(instruments) +
                           " entries of mappings and the configuration tree " + std::to_string(tree) + ", " +
                           beyond_entries(entry_limit_) + "; write smaller values over the largest: " +
                           tree_size::list_largest(tree_size::largest(state_.instruments, instruments, {}, kEntries),
                                                   kEntries));
  }
  throw base::ValueError(m + "the configuration tree holds " + std::to_string(tree) +
                         " entries of mappings and the instrument settings " + std::to_string(instruments) + ", " +
                         beyond_entries(entry_limit_) + "; remove its largest keys: " +
                         tree_size::list_largest(tree_size::largest(state_.tree, tree, {}, kEntries), kEntries));
}

const std::shared_ptr<wire::Encoded>& ServerCore::encoded_waveform_memory() {
  // The caller must have checked that chip_ is set. The count is reset before encoding, so a throw
  // leaves the cache invalid.
  if (!waveform_memory_ || waveform_memory_at_ != state_.tree_changes) {
    waveform_memory_at_.reset();
    waveform_memory_ = std::make_shared<wire::Encoded>(
        base::Kind::Dict, wire::encode(element_waveform_memory(chip_->as_dict(), state_.tree)));
    waveform_memory_at_ = state_.tree_changes;
  }
  return waveform_memory_;
}

const std::shared_ptr<wire::Encoded>& ServerCore::encoded_tree() {
  if (!tree_text_ || tree_text_at_ != state_.tree_changes) {
    tree_text_at_.reset();
    tree_text_.reset();
    std::string text;
    // tree_bytes is the expected size of the encoding, so the text grows once.
    text.reserve(state_.tree_bytes);
    wire::encode_to(text, state_.tree);
    // The tree's id is its content's: a client that holds the tree of that
    // id (from an earlier task's start) is not sent it again.
    tree_id_ = content_id(text);
    tree_text_ = std::make_shared<wire::Encoded>(base::Kind::Dict, std::move(text));
    tree_text_at_ = state_.tree_changes;
  }
  return tree_text_;
}

Value ServerCore::call(std::string_view method, const base::List& args, const base::Dict& kwargs) {
  // Requests made without a session use the server's own.
  return call(method, args, kwargs, own_session_);
}

Value ServerCore::call(std::string_view method, const base::List& args, const base::Dict& kwargs,
                       Session& session) {
  // The arguments are passed through the request encoding before locking, so they reach dispatch
  // in the same form as a client's, and the answer is materialized into plain values.
  wire::Request req = wire::decode_request(wire::encode_request(0, method, args, kwargs));
  std::unique_lock lock(mu_);
  return wire::materialize(dispatch(method, std::move(req.args), std::move(req.kwargs), session, lock));
}

Value ServerCore::call(std::string_view method, base::List&& args, base::Dict&& kwargs, Session& session) {
  std::unique_lock lock(mu_);
  // Arguments given by value are taken as already in wire form, and the answer is returned as
  // dispatch leaves it.
  return dispatch(method, std::move(args), std::move(kwargs), session, lock);
}

Value ServerCore::dispatch(std::string_view method, base::List&& args, base::Dict&& kwargs, Session& session,
                           std::unique_lock<std::mutex>& lock) {
  session.next_request();
  // Nothing is done for a client that has gone, whatever it asked.
  if (session.gone && session.gone()) throw ClientGone();
  for (const Method& m : methods()) {
    if (m.name != method) continue;
    // With the test interface off, a test-only method ends the search and is reported as an
    // unknown method.
    if (m.test_only && !options_.test_interface) break;
    if (options_.test_interface && !m.test_only) {
      // Erasing the front shifts the whole log; the log never exceeds kCallLogLimit.
      if (calls_.size() >= kCallLogLimit) calls_.erase(calls_.begin());
      calls_.push_back(base::tuple({Value(method), Value(args), Value(kwargs)}));
    }
    // The injected failure fires before the arguments are bound, so it counts calls even when
    // their arguments are bad.
    check_injected(method);
    Bound bound = bind(method, m.params, std::move(args), std::move(kwargs));
    // The room is asked before the method runs, so a refusal leaves nothing done.
    if (m.answer_at_most && session.room) session.ask_room(m.answer_at_most(*this, bound));
    return answerable(session, m.run_unlocking ? m.run_unlocking(*this, bound, session, lock)
                                               : m.run(*this, bound, session));
  }
  throw base::AttributeError("the server has no method " + base::text_head(base::repr_text(method)));
}

Value ServerCore::answerable(Session& session, Value v) {
  // (Most answers are small at a glance: only a large one is measured.)
  if (session.room && !session.has_room() && wire::encoded_size_at_most(v) >= Session::kRoomFrom) {
    session.ask_room(wire::encoded_size(v));
  }
  return v;
}

std::vector<std::string> ServerCore::method_names(bool with_test_interface) {
  std::vector<std::string> names;
  for (const Method& m : methods()) {
    if (with_test_interface || !m.test_only) names.emplace_back(m.name);
  }
  return names;
}

void ServerCore::check_injected(std::string_view method) {
  auto it = injections_.find(method);
  if (it == injections_.end()) return;
  auto& list = it->second;
  // Every injection for the method counts this call. For example, with n=1 and n=3, the first call
  // fires the n=1 injection, and the inner loop brings the other down to 2, so it fires on the
  // third call.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (--list[i].remaining > 0) continue;
    const Injection hit = list[i];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    for (std::size_t j = i; j < list.size(); ++j) --list[j].remaining;
    wire::throw_error(hit.kind, hit.message);
  }
}

// A change is applied and recorded in one transaction; when the record
// cannot be made whole the transaction is rolled back and the state in
// memory is read back from what is recorded.
void ServerCore::change(std::string_view method, Value c, const std::function<void()>& effects, bool synced) {
  // The budget is checked before the transaction begins, so an over-budget change never touches
  // the store.
  const Budget within = budget(method);
  check_budget(state_, c, within);
  store_->begin(synced);
  bool applied = false;
  try {
    // Recorded first: applying it moves its values into the state.
    store_->log(state_.seq + 1, c);
    apply(state_, std::move(c), within);
    applied = true;
    if (effects) effects();
    store_->commit();
  } catch (...) {
    store_->rollback();
    // The counts may restart when the state is read back, so a cache made at an equal count would
    // look valid.
    tree_text_at_.reset();  // the state may be read back: its counts start again
    waveform_memory_at_.reset();
    // A failure before apply left state_ untouched, so only an applied change is read back.
    if (applied) store_->load(state_);
    throw;
  }
  // The store is told of the new state only after the commit succeeded.
  store_->applied(state_);
}

void ServerCore::fail_at(std::string method, std::int64_t n, std::string kind,
                         std::string message) {
  std::lock_guard lock(mu_);
  // Same as _test_fail, but called directly and under the lock.
  injections_[std::move(method)].push_back(Injection{n, std::move(kind), std::move(message)});
}

base::List ServerCore::calls() const {
  std::lock_guard lock(mu_);
  return std::move(wire::materialize(Value(calls_)).as_list());
}

void ServerCore::reset_test() {
  std::lock_guard lock(mu_);
  calls_.clear();
  injections_.clear();
}

Value ServerCore::do_query(const Value& key, const Value& keyword, Session& session) {
  const std::string& k = text_arg("query", "key", key);
  if (!keyword.is_none()) {
    return tree::keys(state_.tree, k, text_arg("query", "keyword", keyword));
  }
  if (k.empty() || k == ".") {
    // The whole tree is refused when it could not fit in a task's start, and it is sent as its
    // cached encoding, whose size is exact.
    check_tree_fits("query");
    const auto& tree = encoded_tree();
    return answer_from(session, Value(std::static_pointer_cast<base::Object>(tree)), tree->text().size());
  }
  const Value& v = tree::at(state_.tree, k);
  return answer_from(session, v, fits_answer("query", [&] { return "the value of " + base::repr_text(k); }, v));
}

Value ServerCore::do_lookup(const Value& limit) {
  // Without a limit the largest size_t is passed, so every snapshot is listed; a limit of 0 is
  // allowed.
  std::size_t n = static_cast<std::size_t>(-1);
  if (!limit.is_none()) {
    const std::int64_t l = int_arg("lookup", "limit", limit);
    if (l < 0) throw base::ValueError("lookup(): limit must be 0 or more, not " + std::to_string(l));
    n = static_cast<std::size_t>(l);
  }
  base::List rows;
  for (const auto& s : store_->snapshots(n)) {
    rows.push_back(base::dict({{"tid", s.tid}, {"kind", s.kind}, {"time", s.time}}));
  }
  return rows;
}

}  // namespace platform::razud
