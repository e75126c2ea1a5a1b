#include "korvendal/task/utils/config_api/config_api.hpp"

#include "platform/razud/app.hpp"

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

// The newest snapshot's tree: the one kept from this process's last task
// start when it is that snapshot (most often), else the snapshot as read.
struct Newest {
  std::shared_ptr<const base::Value> kept;
  base::Value read;
};

Newest newest_snapshot() {
  s.login();
  base::Value table = s.lookup(1);
  if (table.size() == 0) return {nullptr, base::Dict{}};
  const base::Value& newest = table.at(0);
  const std::int64_t tid = newest["tid"].as_int();
  if (const base::Value* time = newest.get("time"); time && time->is_real()) {
    if (auto kept = platform::razud::kept_task_tree_view(s.server_key(), tid, time->as_real()))
      return {std::move(kept), base::Value()};
  }
  return {nullptr, s.snapshot(tid)};
}

}  // namespace

base::Value export_config() {
  Newest newest = newest_snapshot();
  return newest.kept ? base::Value(*newest.kept) : std::move(newest.read);
}

std::shared_ptr<const base::Value> export_config_view() {
  Newest newest = newest_snapshot();
  return newest.kept ? std::move(newest.kept) : std::make_shared<const base::Value>(std::move(newest.read));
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
