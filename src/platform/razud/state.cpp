#include "platform/razud/state.hpp"

#include <cstring>
#include <optional>
#include <utility>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/text_head.hpp"
#include "base/dotted.hpp"
#include "platform/razud/tree.hpp"

namespace platform::razud {

using base::Value;

namespace {

const Value& field(const base::Dict& d, std::string_view name) {
  const Value* v = d.find(Value(name));
  if (!v) throw base::ValueError("change lacks the field " + base::repr_text(name));
  return *v;
}

const std::string& text_field(const base::Dict& d, std::string_view name) {
  const Value& v = field(d, name);
  if (!v.is_text()) throw base::TypeError("field " + base::repr_text(name) + " must be a text");
  return v.as_text();
}

// Pairs as [key, value] lists or (key, value) tuples with text keys (views
// into the change, which outlives them).
using Pairs = std::vector<std::pair<std::string_view, const Value*>>;

Pairs pairs_of(const Value& v, std::string_view what) {
  if (!v.is_sequence()) {
    throw base::TypeError(std::string(what) + " must be a list of (key, value) pairs, not " +
                          v.type_name());
  }
  Pairs out;
  out.reserve(v.items().size());
  for (const auto& p : v.items()) {
    if (!p.is_sequence() || p.items().size() != 2) {
      throw base::ValueError(std::string(what) + ": every item must be a (key, value) pair, not " +
                             base::text_head(p.repr()));
    }
    if (!p.items()[0].is_text()) {
      throw base::TypeError(std::string(what) + ": keys must be texts, not " +
                            p.items()[0].type_name());
    }
    out.emplace_back(p.items()[0].as_text(), &p.items()[1]);
  }
  return out;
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

// Writes several pairs all or nothing, in place: what each write replaces
// or makes is noted (by its key: a later write may move the mappings
// around) and put back, newest first, when a later pair cannot be written.
// Answers whether the tree changed.
bool set_all(base::Dict& tree, const Pairs& pairs) {
  struct Undo {
    std::string parent;  // key of the mapping written into (empty: the root)
    std::string name;    // the entry of it written
    std::optional<Value> before;  // none: the entry was made
  };
  std::vector<Undo> undo;
  const auto mapping_at = [&](const std::string& key) -> base::Dict& {
    return key.empty() ? tree : base::dotted::find(tree, key)->as_dict();
  };
  // Writes `value` as the entry `name` of `d` (the mapping under `parent`).
  const auto put = [&](base::Dict& d, std::string_view parent, std::string_view name, const Value& value) {
    Value* leaf = d.find_text(name);
    if (!leaf) {
      d.set(Value(name), value);
      undo.push_back(Undo{std::string(parent), std::string(name), std::nullopt});
    } else if (!same(*leaf, value)) {
      undo.push_back(Undo{std::string(parent), std::string(name), std::exchange(*leaf, value)});
    }
  };
  try {
    for (const auto& [key, value] : pairs) {
      // A key whose mappings are all there is writable as it is.
      std::size_t last = 0;
      if (base::Dict* d = existing_parent(tree, key, last)) {
        put(*d, key.substr(0, last ? last - 1 : 0), key.substr(last), *value);
        continue;
      }
      base::dotted::check_writable(tree, key);  // raises before anything of this pair changes
      const auto parts = base::dotted::split(key);
      base::Dict* d = &tree;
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
  } catch (...) {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      base::Dict& d = mapping_at(it->parent);
      if (it->before) {
        *d.find_text(it->name) = std::move(*it->before);
      } else {
        d.erase(Value(it->name));
      }
    }
    throw;
  }
  return !undo.empty();
}

void take_tid(State& s, std::int64_t tid) {
  if (tid <= s.last_tid) throw base::ValueError("task id " + std::to_string(tid) + " already used");
  s.last_tid = tid;
}

}  // namespace

void apply(State& s, const Value& change) {
  if (!change.is_dict()) throw base::TypeError("a change must be a mapping");
  const base::Dict& c = change.as_dict();
  const std::string& op = text_field(c, "op");
  if (op == "update" || op == "create") {
    tree::set(s.tree, text_field(c, "key"), field(c, "value"));
    ++s.tree_changes;
  } else if (op == "batchup") {
    if (set_all(s.tree, pairs_of(field(c, "pairs"), "batchup"))) ++s.tree_changes;
  } else if (op == "delete") {
    tree::erase(s.tree, text_field(c, "key"));
    ++s.tree_changes;
  } else if (op == "clear") {
    s.tree.clear();
    ++s.tree_changes;
  } else if (op == "write") {
    s.instruments.set(Value(text_field(c, "name")), field(c, "value"));
  } else if (op == "checkpoint") {
    take_tid(s, field(c, "tid").as_int());
  } else if (op == "task_begin") {
    const std::int64_t tid = field(c, "tid").as_int();
    const auto hooks = pairs_of(field(c, "hooks"), "before_the_task");
    text_field(c, "title");
    text_field(c, "signal");
    if (tid <= s.last_tid) throw base::ValueError("task id " + std::to_string(tid) + " already used");
    if (set_all(s.tree, hooks)) ++s.tree_changes;
    s.last_tid = tid;
  } else if (op == "task_end") {
    field(c, "tid").as_int();
    const std::int64_t rid = field(c, "rid").is_none() ? 0 : field(c, "rid").as_int();
    if (rid && rid <= s.last_rid) {
      throw base::ValueError("record id " + std::to_string(rid) + " already used");
    }
    if (set_all(s.tree, pairs_of(field(c, "hooks"), "after_the_task"))) ++s.tree_changes;
    if (rid) s.last_rid = rid;
  } else if (op == "cancel") {
    field(c, "tid").as_int();
  } else {
    throw base::ValueError("unknown change " + base::repr_text(op));
  }
  ++s.seq;
}

}  // namespace platform::razud
