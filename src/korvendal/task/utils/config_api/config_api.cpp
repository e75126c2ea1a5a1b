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

base::Value export_config() {
  s.login();
  base::Value table = s.lookup(1);
  if (table.size() == 0) return base::Dict{};
  const base::Value& newest = table.at(0);
  const std::int64_t tid = newest["tid"].as_int();
  // Most often the snapshot of the task this process started last: its
  // tree came with that task's start.
  if (const base::Value* time = newest.get("time"); time && time->is_real()) {
    if (auto kept = platform::razud::kept_task_tree(s.server_key(), tid, time->as_real())) return std::move(*kept);
  }
  return s.snapshot(tid);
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
