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

void push_snapshot(State& s, std::int64_t tid, std::string kind, double time) {
  s.snapshots.push_front(Snapshot{tid, std::move(kind), time, Value(s.tree)});
  while (s.snapshots.size() > kSnapshotLimit) s.snapshots.pop_back();
}

void take_tid(State& s, std::int64_t tid) {
  if (tid <= s.last_tid) throw base::ValueError("task id " + std::to_string(tid) + " already used");
  s.last_tid = tid;
}

void task_end(State& s, const base::Dict& c) {
  const std::int64_t tid = field(c, "tid").as_int();
  auto it = s.tasks.find(tid);
  if (it == s.tasks.end()) throw base::KeyError("no task " + std::to_string(tid));
  const bool cancelled = it->second.status == "cancelled";
  if (it->second.status != "running" && !cancelled) {
    throw base::ValueError("task " + std::to_string(tid) + " has ended already");
  }
  const std::int64_t rid = field(c, "rid").is_none() ? 0 : field(c, "rid").as_int();
  if (rid && rid <= s.last_rid) {
    throw base::ValueError("record id " + std::to_string(rid) + " already used");
  }
  set_all(s.tree, pairs_of(field(c, "hooks"), "after_the_task"));
  if (cancelled) return;  // the cancellation stands: no record
  it->second.status = text_field(c, "status");
  it->second.error = text_field(c, "error");
  if (rid) {
    s.last_rid = rid;
    it->second.rid = rid;
    s.records[rid] = field(c, "record");
  }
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
    const std::int64_t tid = field(c, "tid").as_int();
    take_tid(s, tid);
    push_snapshot(s, tid, "checkpoint", field(c, "time").to_real());
  } else if (op == "task_begin") {
    const std::int64_t tid = field(c, "tid").as_int();
    const auto hooks = pairs_of(field(c, "hooks"), "before_the_task");
    if (tid <= s.last_tid) throw base::ValueError("task id " + std::to_string(tid) + " already used");
    set_all(s.tree, hooks);
    take_tid(s, tid);
    s.tasks[tid] = TaskInfo{text_field(c, "title"), text_field(c, "signal"), "running", "", 0};
    push_snapshot(s, tid, "task", field(c, "time").to_real());
  } else if (op == "task_end") {
    task_end(s, c);
  } else if (op == "cancel") {
    auto it = s.tasks.find(field(c, "tid").as_int());
    if (it == s.tasks.end() || it->second.status != "running")
      throw base::ValueError("no running task " + std::to_string(field(c, "tid").as_int()) + " to cancel");
    it->second.status = "cancelled";
    it->second.error = "cancelled";
  } else {
    throw base::ValueError("unknown change " + base::repr_text(op));
  }
  ++s.seq;
}

Value to_value(const State& s) {
  base::List snaps;
  for (const auto& sn : s.snapshots) {
    snaps.push_back(base::dict({{"tid", sn.tid}, {"kind", sn.kind}, {"time", sn.time},
                                {"tree", sn.tree}}));
  }
  base::Dict records;
  for (const auto& [rid, r] : s.records) records.set(Value(rid), r);
  base::Dict tasks;
  for (const auto& [tid, t] : s.tasks) {
    tasks.set(Value(tid), base::dict({{"title", t.title}, {"signal", t.signal},
                                      {"status", t.status}, {"error", t.error}, {"rid", t.rid}}));
  }
  return base::dict({{"format", "razud-state"},
                     {"version", 1},
                     {"seq", s.seq},
                     {"last_tid", s.last_tid},
                     {"last_rid", s.last_rid},
                     {"tree", s.tree},
                     {"instruments", s.instruments},
                     {"snapshots", std::move(snaps)},
                     {"records", std::move(records)},
                     {"tasks", std::move(tasks)}});
}

State from_value(const Value& v) {
  if (!v.is_dict() || !v.get("format") || *v.get("format") != Value("razud-state")) {
    throw base::ValueError("not a razud state file");
  }
  const base::Dict& d = v.as_dict();
  State s;
  s.seq = field(d, "seq").as_int();
  s.last_tid = field(d, "last_tid").as_int();
  s.last_rid = field(d, "last_rid").as_int();
  s.tree = field(d, "tree").as_dict();
  s.instruments = field(d, "instruments").as_dict();
  for (const auto& sn : field(d, "snapshots").as_list()) {
    s.snapshots.push_back(Snapshot{sn["tid"].as_int(), sn["kind"].as_text(),
                                   sn["time"].to_real(), sn["tree"]});
  }
  for (const auto& [rid, r] : field(d, "records").as_dict()) s.records[rid.as_int()] = r;
  for (const auto& [tid, t] : field(d, "tasks").as_dict()) {
    s.tasks[tid.as_int()] = TaskInfo{t["title"].as_text(), t["signal"].as_text(),
                                     t["status"].as_text(), t["error"].as_text(),
                                     t["rid"].as_int()};
  }
  return s;
}

}  // namespace platform::razud
