#include "korvendal/task/utils/config_api/config_api.hpp"

#include <optional>

#include "platform/razud/app.hpp"
#include "platform/razud/stored.hpp"

namespace korvendal::config_api {

using platform::razud::app::s;

base::Value query_config(const std::string& name) {
  s.login();
  return s.query(name);
}

void update_config(const base::Dict& params) {
  s.login();
  for (const auto& [key, value] : params) {
    const std::string& k = key.as_text();
    if (k.find('.') != std::string::npos) {
      s.update(k, value);
    } else {
      s.ss().create(k, value);
    }
  }
}

namespace {

// The newest stored snapshot (the first row of s.lookup()): the tree kept
// from the task this process started last when it is that one (its tree
// came with that task's start), else the snapshot's id; neither when none is
// stored.
struct Newest {
  std::shared_ptr<const base::Value> kept;
  std::optional<std::int64_t> tid;
};

Newest newest_snapshot() {
  s.login();
  base::Value table = s.lookup(1);
  if (table.size() == 0) return {};
  const base::Value& newest = table.at(0);
  const std::int64_t tid = newest["tid"].as_int();
  if (const base::Value* time = newest.get("time"); time && time->is_real()) {
    if (auto kept = platform::razud::kept_task_tree(s.server_key(), tid, time->as_real())) return {std::move(kept), tid};
  }
  return {nullptr, tid};
}

}  // namespace

base::Value export_config() {
  Newest newest = newest_snapshot();
  // The kept tree holds its large values as their text: a copy for the
  // caller has them read whole.
  if (newest.kept) return platform::razud::wire::materialize(*newest.kept);
  if (!newest.tid) return base::Dict{};
  return s.snapshot(*newest.tid);
}

std::shared_ptr<const base::Value> export_config_shared() {
  Newest newest = newest_snapshot();
  if (newest.kept) return std::move(newest.kept);
  if (!newest.tid) return std::make_shared<const base::Value>(base::Dict{});
  // Read as a task's start tree is kept (large values as their text).
  namespace wire = platform::razud::wire;
  return std::make_shared<const base::Value>(
      wire::opened_small(s.call_in(wire::ResultForm::Stored, "snapshot", {base::Value(*newest.tid)})));
}

void clear_config() {
  s.login();
  s.ss().clear();
}

void delete_config(const std::string& name) {
  s.login();
  s.delete_(name);
}

}  // namespace korvendal::config_api
