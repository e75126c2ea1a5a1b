/*
 * Implements the razud driver. construct() runs the facade's steps before it captures the client's
 * shared proxy. Each data call then forwards through proxy(), which throws for a driver whose
 * proxy was never captured.
 */
#include "korvendal/backend/razud.hpp"

#include "base/errors.hpp"
#include "platform/razud/app.hpp"

namespace korvendal::backend {

namespace app = platform::razud::app;

void RazudDriverSystem::construct() {
  // The base steps come first, so init(), dispatched on the actual class, runs before the proxy is
  // set.
  DriverSystem::construct();
  connet_super = app::s;
}

const platform::razud::Connection& RazudDriverSystem::proxy() const {
  // An empty optional means construct() never ran, for example when a driver was built by its
  // constructor alone.
  if (!connet_super) {
    throw base::RuntimeError(
        "RazudDriverSystem has no server proxy: make it with make_driver<RazudDriverSystem>()");
  }
  return *connet_super;
}

void RazudDriverSystem::login() { proxy().login(user_name); }

void RazudDriverSystem::open() { proxy().start(); }

void RazudDriverSystem::start() {
  // Both calls are virtual, so a subclass overriding login() or open() changes what start() does.
  login();
  open();
}

base::Value RazudDriverSystem::read(const std::string& name) { return proxy().read(name); }

base::Value RazudDriverSystem::write(const std::string& name, const base::Value& value) {
  return proxy().write(name, value);
}

base::Value RazudDriverSystem::query(const std::string& name) { return proxy().query(name); }

base::Value RazudDriverSystem::update(const std::string& name, const base::Value& value) {
  return proxy().update(name, value);
}

// This goes to the client module directly, not through proxy(), so it works even without a
// captured proxy.
base::Value RazudDriverSystem::get_data_by_rid(std::int64_t rid) {
  return app::get_data_by_rid(rid);
}

}  // namespace korvendal::backend
