#include "platform/razud/state.hpp"

#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/text_head.hpp"
#include "base/dotted.hpp"
#include "platform/razud/stored.hpp"
#include "platform/razud/tree.hpp"
#include "platform/razud/tree_size.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

using base::Value;

namespace {

const Value& field(const base::Dict& d, std::string_view name) {
  const Value* v = d.find(Value(name));
  if (!v) throw base::ValueError("change lacks the field " + base::repr_text(name));
  return *v;
}

Value& field(base::Dict& d, std::string_view name) {
  Value* v = d.find(Value(name));
  if (!v) throw base::ValueError("change lacks the field " + base::repr_text(name));
  return *v;
}

const std::string& text_field(const base::Dict& d, std::string_view name) {
  const Value& v = field(d, name);
  if (!v.is_text()) throw base::TypeError("field " + base::repr_text(name) + " must be a text");
  return v.as_text();
}

// Pairs as [key, value] lists or (key, value) tuples with text keys (views
// into the change, which outlives them; a list of the server's form is
// opened in place).
using Pairs = std::vector<std::pair<std::string_view, Value*>>;

std::vector<Value>& items_of(Value& v) {
  if (v.is_list()) return v.as_list();
  return v.as_tuple();
}

Pairs pairs_of(Value& v, std::string_view what) {
  v = wire::opened(std::move(v));
  if (!v.is_sequence()) {
    throw base::TypeError(std::string(what) + " must be a list of (key, value) pairs, not " +
                          v.type_name());
  }
  Pairs out;
  out.reserve(v.items().size());
  for (auto& p : items_of(v)) {
    p = wire::opened(std::move(p));
    if (!p.is_sequence() || p.items().size() != 2) {
      throw base::ValueError(std::string(what) + ": every item must be a (key, value) pair, not " +
                             base::text_head(p.repr()));
    }
    std::vector<Value>& kv = items_of(p);
    if (!kv[0].is_text()) {
      throw base::TypeError(std::string(what) + ": keys must be texts, not " + kv[0].type_name());
    }
    out.emplace_back(kv[0].as_text(), &kv[1]);
  }
  return out;
}

// Refuses a change that grows the tree (or, with `instruments`, the
// instrument settings) by `delta` beyond the budget. `what` names the value
// that the change writes, of `bytes` bytes (made only to refuse).
template <class What>
void within(const State& s, const Budget& b, std::int64_t delta, bool instruments, const What& what,
            std::size_t bytes) {
  if (delta <= 0 || b.limit == std::numeric_limits<std::size_t>::max()) return;
  const std::size_t subject = (instruments ? s.instrument_bytes : s.tree_bytes) + static_cast<std::size_t>(delta);
  const std::size_t others = b.reserve + b.held + (instruments ? s.tree_bytes : s.instrument_bytes);
  if (subject + others <= b.limit) return;
  const std::string held = b.held ? ", " + std::string(kHeldSettings) : std::string();
  throw base::ValueError(std::string(b.method) + "(): " + what() + " takes " + std::to_string(bytes) +
                         " bytes; with it " + (instruments ? "the instrument settings" : "the configuration tree") +
                         " would take " + std::to_string(subject) + " bytes, " +
                         tree_size::beyond_room("a task's start", b.limit, others,
                                                (instruments ? "the chip, the configuration tree" : "the chip, the instrument settings") +
                                                    held + " and the rest of the answer") +
                         "; nothing was stored");
}

std::string value_of(std::string_view key) { return "the value of " + base::repr_text(key); }

// What names the value of `key`, for a refusal that names it.
auto value_at(std::string_view key) {
  return [key] { return value_of(key); };
}

// Refuses a change that makes the mappings of the tree and the instrument
// settings hold `delta` more entries beyond the budget. `what` names the
// value that the change writes, whose mappings hold `entries`.
template <class What>
void entries_within(const State& s, const Budget& b, std::int64_t delta, const What& what, std::size_t entries) {
  if (delta <= 0 || b.max_entries == std::numeric_limits<std::size_t>::max()) return;
  const std::size_t total = s.tree_entries + s.instrument_entries + b.held_entries + static_cast<std::size_t>(delta);
  if (total <= b.max_entries) return;
  throw base::ValueError(std::string(b.method) + "(): " + what() + " holds " + std::to_string(entries) +
                         " entries of mappings; with it the configuration tree" +
                         (b.held_entries ? ", the instrument settings and " + std::string(kHeldSettings)
                                         : std::string(" and the instrument settings")) +
                         " would hold " + std::to_string(total) + ", " + beyond_entries(b.max_entries) +
                         "; nothing was stored");
}

std::size_t grown_by(std::size_t n, std::int64_t delta) {
  return static_cast<std::size_t>(static_cast<std::int64_t>(n) + delta);
}

bool holds_nesting(const Budget& b) { return b.max_nesting != std::numeric_limits<std::size_t>::max(); }

// Refuses a write of `value_nesting` levels that makes the tree (or the
// instrument settings) nest `nesting` levels, beyond the budget.
template <class What>
void nesting_within(const Budget& b, std::size_t nesting, bool instruments, const What& what,
                    std::size_t value_nesting) {
  if (nesting <= b.max_nesting) return;
  const std::size_t others = wire::kMaxNesting > b.max_nesting ? wire::kMaxNesting - b.max_nesting : 0;
  throw base::ValueError(std::string(b.method) + "(): " + what() + " nests " + std::to_string(value_nesting) +
                         " levels; with it " + (instruments ? "the instrument settings" : "the configuration tree") +
                         " would nest " + std::to_string(nesting) + " levels, more than the " +
                         std::to_string(b.max_nesting) +
                         " levels that a task's start can carry of it (a message nests at most " +
                         std::to_string(wire::kMaxNesting) + " levels, less " + std::to_string(others) +
                         " for the rest of the answer); nothing was stored");
}

// What writing a value changes the bytes and the entries by.
struct Growth {
  std::int64_t bytes = 0;
  std::int64_t entries = 0;
};

// What writing `value` under `key` changes the tree by (one walk of the
// key's path), refused beyond the budget's nesting; its bytes and entries
// are checked by the caller.
tree_size::SetChange tree_change(const State& s, std::string_view key, const Value& value, const Budget& b,
                                 std::size_t bytes, std::size_t entries) {
  const bool nesting = holds_nesting(b);
  const std::size_t inner = nesting ? wire::nesting(value) : 0;
  const tree_size::SetChange change = tree_size::of_set_all(s.tree, key, bytes, entries, inner);
  if (nesting) nesting_within(b, change.nesting, false, value_at(key), inner);
  return change;
}

// What writing `value` under `key` changes the tree by, refused beyond the
// budget.
Growth tree_write(const State& s, std::string_view key, const Value& value, const Budget& b) {
  base::dotted::check_writable(s.tree, key);
  const std::size_t bytes = wire::encoded_size(value);
  const std::size_t entries = wire::entries(value);
  const tree_size::SetChange change = tree_change(s, key, value, b, bytes, entries);
  within(s, b, change.bytes, false, value_at(key), bytes);
  entries_within(s, b, change.entries, value_at(key), entries);
  return {change.bytes, change.entries};
}

Growth instrument_write(const State& s, std::string_view name, const Value& value, const Budget& b) {
  if (holds_nesting(b)) {
    const std::size_t inner = wire::nesting(value);
    nesting_within(b, tree_size::nesting_of_entry_set(s.instruments, name, inner), true, value_at(name), inner);
  }
  const std::size_t bytes = wire::encoded_size(value);
  const std::int64_t delta = tree_size::of_entry_set(s.instruments, name, bytes);
  within(s, b, delta, true, value_at(name), bytes);
  const std::size_t entries = wire::entries(value);
  const std::int64_t more = tree_size::entries_of_entry_set(s.instruments, name, entries);
  entries_within(s, b, more, value_at(name), entries);
  return {delta, more};
}

// Whether writing `b` over `a` leaves the tree as it was, down to the kind
// of every value (1 and 1.0 are equal but not the same). Only plain values
// are compared; anything else counts as a change.
bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case base::Kind::None: return true;
    case base::Kind::Bool: return a.as_bool() == b.as_bool();
    case base::Kind::Int: return a.as_int() == b.as_int();
    case base::Kind::Real: {
      const double x = a.as_real(), y = b.as_real();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case base::Kind::Text: return a.as_text() == b.as_text();
    default: return false;
  }
}

// The key of the first n parts of a split key.
std::string joined(const std::vector<std::string_view>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

// The mapping that holds the last part of `key` when every mapping on its
// way is there already (the common case: hooks write keys the tree has),
// with the offset of that last part; nullptr otherwise (a part is missing
// or not a mapping, or the key names the whole tree).
base::Dict* existing_parent(base::Dict& tree, std::string_view key, std::size_t& last) {
  if (base::dotted::whole_tree(key)) return nullptr;
  base::Dict* d = &tree;
  std::size_t start = 0;
  for (std::size_t dot; (dot = key.find('.', start)) != std::string_view::npos; start = dot + 1) {
    Value* v = d->find_text(key.substr(start, dot - start));
    if (!v || !v->is_dict()) return nullptr;
    d = &v->as_dict();
  }
  last = start;
  return d;
}

// What one write of a pair replaced or made in the tree, by its key (a
// later write may move the mappings around).
struct Undo {
  std::string parent;  // key of the mapping written into (empty: the root)
  std::string name;    // the entry of it written
  std::optional<Value> before;  // none: the entry was made
};

// Puts back what the writes of `undo` replaced or made, newest first.
void put_back(base::Dict& tree, std::vector<Undo>& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    base::Dict& d = it->parent.empty() ? tree : base::dotted::find(tree, it->parent)->as_dict();
    if (it->before) {
      *d.find_text(it->name) = std::move(*it->before);
    } else {
      d.erase(Value(it->name));
    }
  }
  undo.clear();
}

// Writes several pairs all or nothing, in place, moving their values in:
// what each write replaces or makes is noted and put back when a later pair
// cannot be written or the pairs together go beyond the budget. Answers
// whether the tree changed. With `written`, what the pairs replaced and
// made is added to it, for the caller to put back.
bool set_all(State& s, const Pairs& pairs, const Budget& budget, std::vector<Undo>* written = nullptr) {
  base::Dict& tree = s.tree;
  std::vector<Undo> undo;
  // Writes `value` as the entry `name` of `d` (the mapping under `parent`).
  const auto put = [&](base::Dict& d, std::string_view parent, std::string_view name, Value& value) {
    Value* leaf = d.find_text(name);
    if (!leaf) {
      d.set(Value(name), wire::kept(std::move(value)));
      undo.push_back(Undo{std::string(parent), std::string(name), std::nullopt});
    } else if (!same(*leaf, value)) {
      undo.push_back(Undo{std::string(parent), std::string(name), std::exchange(*leaf, wire::kept(std::move(value)))});
    }
  };
  std::int64_t grown = 0;
  std::string_view largest_key;
  std::size_t largest = 0;
  std::int64_t more = 0;
  std::string_view most_key;
  std::size_t most = 0;
  try {
    for (const auto& [key, value] : pairs) {
      // A key whose mappings are all there is writable as it is.
      std::size_t last = 0;
      base::Dict* d = existing_parent(tree, key, last);
      if (!d) base::dotted::check_writable(tree, key);  // raises before anything of this pair changes
      const std::size_t bytes = wire::encoded_size(*value);
      const std::size_t entries = wire::entries(*value);
      const tree_size::SetChange change = tree_change(s, key, *value, budget, bytes, entries);
      grown += change.bytes;
      if (largest_key.empty() || bytes > largest) {
        largest_key = key;
        largest = bytes;
      }
      more += change.entries;
      if (most_key.empty() || entries > most) {
        most_key = key;
        most = entries;
      }
      if (d) {
        put(*d, key.substr(0, last ? last - 1 : 0), key.substr(last), *value);
        continue;
      }
      const auto parts = base::dotted::split(key);
      d = &tree;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        Value* v = d->find_text(parts[i]);
        if (!v) {
          d->set(Value(parts[i]), base::Dict());
          undo.push_back(Undo{joined(parts, i), std::string(parts[i]), std::nullopt});
          v = d->find_text(parts[i]);
        }
        d = &v->as_dict();
      }
      put(*d, joined(parts, parts.size() - 1), parts.back(), *value);
    }
    const auto largest_of = [&pairs](std::string_view key) {
      return [&pairs, key] {
        return pairs.size() == 1 ? value_of(key)
                                 : "the largest of its " + std::to_string(pairs.size()) + " values, under " +
                                       base::repr_text(key) + ",";
      };
    };
    within(s, budget, grown, false, largest_of(largest_key), largest);
    entries_within(s, budget, more, largest_of(most_key), most);
  } catch (...) {
    put_back(tree, undo);
    throw;
  }
  s.tree_bytes = grown_by(s.tree_bytes, grown);
  s.tree_entries = grown_by(s.tree_entries, more);
  const bool changed = !undo.empty();
  if (written) std::move(undo.begin(), undo.end(), std::back_inserter(*written));
  return changed;
}

void take_tid(State& s, std::int64_t tid) {
  if (tid <= s.last_tid) throw base::ValueError("task id " + std::to_string(tid) + " already used");
  s.last_tid = tid;
}

}  // namespace

void apply(State& s, Value&& change, const Budget& budget) {
  if (!change.is_dict()) throw base::TypeError("a change must be a mapping");
  base::Dict& c = change.as_dict();
  const std::string op = text_field(c, "op");
  if (op == "update" || op == "create") {
    const std::string& key = text_field(c, "key");
    Value& value = field(c, "value");
    const Growth g = tree_write(s, key, value, budget);
    tree::set(s.tree, key, wire::kept(std::move(value)));
    s.tree_bytes = grown_by(s.tree_bytes, g.bytes);
    s.tree_entries = grown_by(s.tree_entries, g.entries);
    ++s.tree_changes;
  } else if (op == "batchup") {
    if (set_all(s, pairs_of(field(c, "pairs"), "batchup"), budget)) ++s.tree_changes;
  } else if (op == "delete") {
    const std::string& key = text_field(c, "key");
    const std::int64_t delta = tree_size::of_erase(s.tree, key);
    const std::int64_t fewer = tree_size::entries_of_erase(s.tree, key);
    tree::erase(s.tree, key);
    s.tree_bytes = grown_by(s.tree_bytes, delta);
    s.tree_entries = grown_by(s.tree_entries, fewer);
    ++s.tree_changes;
  } else if (op == "clear") {
    s.tree.clear();
    s.tree_bytes = wire::encoded_size(s.tree);
    s.tree_entries = 0;
    ++s.tree_changes;
  } else if (op == "write") {
    const std::string& name = text_field(c, "name");
    Value& value = field(c, "value");
    const Growth g = instrument_write(s, name, value, budget);
    s.instruments.set(Value(name), wire::kept(std::move(value)));
    s.instrument_bytes = grown_by(s.instrument_bytes, g.bytes);
    s.instrument_entries = grown_by(s.instrument_entries, g.entries);
  } else if (op == "checkpoint") {
    take_tid(s, field(c, "tid").as_int());
  } else if (op == "task_begin") {
    const std::int64_t tid = field(c, "tid").as_int();
    const auto hooks = pairs_of(field(c, "hooks"), "before_the_task");
    text_field(c, "title");
    text_field(c, "signal");
    if (tid <= s.last_tid) throw base::ValueError("task id " + std::to_string(tid) + " already used");
    if (set_all(s, hooks, budget)) ++s.tree_changes;
    s.last_tid = tid;
  } else if (op == "task_end") {
    field(c, "tid").as_int();
    const std::int64_t rid = field(c, "rid").is_none() ? 0 : field(c, "rid").as_int();
    if (rid && rid <= s.last_rid) {
      throw base::ValueError("record id " + std::to_string(rid) + " already used");
    }
    // A finished task's settings, then its hooks, in one write.
    Pairs pairs;
    if (Value* settings = c.find(Value("settings"))) pairs = pairs_of(*settings, "settings");
    const Pairs hooks = pairs_of(field(c, "hooks"), "after_the_task");
    pairs.insert(pairs.end(), hooks.begin(), hooks.end());
    if (set_all(s, pairs, budget)) ++s.tree_changes;
    if (rid) s.last_rid = rid;
  } else if (op == "cancel") {
    field(c, "tid").as_int();
  } else {
    throw base::ValueError("unknown change " + base::repr_text(op));
  }
  ++s.seq;
}

void with_written(State& s, Value&& settings, Value&& hooks, const Budget& budget,
                  const std::function<void(const State&)>& use) {
  // Written in place and put back whatever happens, rather than on a copy
  // of the tree: what it costs grows with the pairs, not with the tree.
  const std::size_t bytes = s.tree_bytes;
  const std::size_t entries = s.tree_entries;
  std::vector<Undo> written;
  const auto restore = [&] {
    put_back(s.tree, written);
    s.tree_bytes = bytes;
    s.tree_entries = entries;
  };
  try {
    set_all(s, pairs_of(settings, "batchup"), budget, &written);
    set_all(s, pairs_of(hooks, "before_the_task"), budget, &written);
    use(s);
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

void apply(State& s, const Value& change) {
  Value copy = change;
  apply(s, std::move(copy));
}

void check_budget(const State& s, const Value& change, const Budget& budget) {
  if (!change.is_dict()) return;
  const base::Dict& c = change.as_dict();
  const Value* op = c.find(Value("op"));
  const Value* value = c.find(Value("value"));
  if (!op || !op->is_text() || !value) return;
  const std::string& o = op->as_text();
  if (o == "update" || o == "create") {
    if (const Value* key = c.find(Value("key")); key && key->is_text()) tree_write(s, key->as_text(), *value, budget);
  } else if (o == "write") {
    if (const Value* name = c.find(Value("name")); name && name->is_text()) {
      instrument_write(s, name->as_text(), *value, budget);
    }
  }
}

void recount(State& s) {
  s.tree_bytes = wire::encoded_size(s.tree);
  s.instrument_bytes = wire::encoded_size(s.instruments);
  s.tree_entries = wire::entries(s.tree);
  s.instrument_entries = wire::entries(s.instruments);
}

std::string beyond_entries(std::size_t max_entries) {
  return "more than the " + std::to_string(max_entries) + " that they may hold together (RAZUD_MAX_TREE_ENTRIES)";
}

}  // namespace platform::razud
