#include "platform/razud/state.hpp"

#include <utility>

#include "base/errors.hpp"
#include "base/text.hpp"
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

// Pairs as [key, value] lists or (key, value) tuples with text keys.
std::vector<std::pair<std::string, Value>> pairs_of(const Value& v, std::string_view what) {
  if (!v.is_sequence()) {
    throw base::TypeError(std::string(what) + " must be a list of (key, value) pairs, not " +
                          v.type_name());
  }
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(v.items().size());
  for (const auto& p : v.items()) {
    if (!p.is_sequence() || p.items().size() != 2) {
      throw base::ValueError(std::string(what) + ": every item must be a (key, value) pair, not " +
                             p.repr());
    }
    if (!p.items()[0].is_text()) {
      throw base::TypeError(std::string(what) + ": keys must be texts, not " +
                            p.items()[0].type_name());
    }
    out.emplace_back(p.items()[0].as_text(), p.items()[1]);
  }
  return out;
}

// Writes several pairs all or nothing.
void set_all(base::Dict& tree, const std::vector<std::pair<std::string, Value>>& pairs) {
  if (pairs.empty()) return;
  if (pairs.size() == 1) {
    tree::set(tree, pairs[0].first, pairs[0].second);
    return;
  }
  base::Dict copy = tree;
  for (const auto& [k, v] : pairs) tree::set(copy, k, v);
  tree = std::move(copy);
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
  } else if (op == "batchup") {
    set_all(s.tree, pairs_of(field(c, "pairs"), "batchup"));
  } else if (op == "delete") {
    tree::erase(s.tree, text_field(c, "key"));
  } else if (op == "clear") {
    s.tree.clear();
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
    set_all(s.tree, hooks);
    s.last_tid = tid;
  } else if (op == "task_end") {
    field(c, "tid").as_int();
    const std::int64_t rid = field(c, "rid").is_none() ? 0 : field(c, "rid").as_int();
    if (rid && rid <= s.last_rid) {
      throw base::ValueError("record id " + std::to_string(rid) + " already used");
    }
    set_all(s.tree, pairs_of(field(c, "hooks"), "after_the_task"));
    if (rid) s.last_rid = rid;
  } else if (op == "cancel") {
    field(c, "tid").as_int();
  } else {
    throw base::ValueError("unknown change " + base::repr_text(op));
  }
  ++s.seq;
}

}  // namespace platform::razud
