#include "korvendal/task/utils/config_api/config_api.hpp"

#include "base/errors.hpp"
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
  base::Value table = s.lookup();
  if (table.size() == 0) return base::Dict{};
  return s.snapshot(table.at(0)["tid"].as_int());
}

void clear_config() {
  s.login();
  s.ss().clear();
}

void delete_config(const std::string& name) {
  s.login();
  s.delete_(name);
}

registry::ConfigApi make_config_api() {
  registry::ConfigApi api;
  api.query_config = [](const base::Value& name) { return query_config(name.as_text()); };
  api.update_config = [](const base::Value& params) {
    update_config(params.as_dict());
    return base::Value();
  };
  api.delete_config = [](const base::Value& name) {
    delete_config(name.as_text());
    return base::Value();
  };
  api.export_config = [] { return export_config(); };
  api.clear_config = [] {
    clear_config();
    return base::Value();
  };
  return api;
}

}  // namespace korvendal::config_api
