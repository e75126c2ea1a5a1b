/*
 * Installs a config-API module's five operations into the workflow framework's registry, from the
 * named module or else from the system registry's installed one. The query and delete operations
 * wrap their text key in a Value. Clearing raises TypeError only when called, and only if the
 * module supplied no clear operation.
 */
#include "korvendal/task/vedez/config_api.hpp"

#include "base/errors.hpp"
#include "korvendal/task/razud/lib/modules.hpp"
#include "korvendal/task/razud/lib/registry.hpp"
#include "platform/vedez/registry.hpp"

namespace korvendal::vedez {

using base::Value;
namespace pv = platform::vedez;

void bind_config_api(const std::optional<std::string>& name) {
  registry::ConfigApi api;
  if (name) {
    api = registry::modules::load_config_api(*name);
  } else {
    registry::ensure_loaded();
    api = registry::installed_config_api();
  }
  pv::ConfigApi bridged{
      [op = api.query_config](const std::string& key) { return op(Value(key)); },
      [op = api.update_config](const Value& updates) { op(updates); },
      [op = api.delete_config](const std::string& key) { op(Value(key)); },
      [op = api.export_config] { return op(); },
      [op = api.clear_config] {
        if (!op) throw base::TypeError("'NoneType' object is not callable");
        op();
      },
  };
  pv::set_config_api(std::move(bridged));
}

}  // namespace korvendal::vedez
