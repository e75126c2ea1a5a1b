// The driver facade: one object through which a user's script logs in to a
// measurement system, starts it and reads and writes its values.
//
// Drivers are made with make_driver<T>(...), which runs the construction the
// way the facade prescribes: store the three fields, call init() on the
// object (dispatched on its actual class), then the further steps of the
// actual class (construct()). Nothing contacts a server while a driver is
// made.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/value.hpp"

namespace korvendal::backend {

class DriverSystem {
 public:
  // Further positional and keyword arguments are accepted and ignored.
  explicit DriverSystem(std::string user_name = "veyra",
                        std::optional<std::string> password = std::nullopt,
                        std::string system_name = "Razud", const base::List& more_args = {},
                        const base::Dict& more_kwargs = {});
  virtual ~DriverSystem() = default;

  std::string user_name;
  std::optional<std::string> password;
  std::string system_name;

  // Overridable; in the base class they do nothing.
  virtual void init() {}
  virtual void login() {}
  virtual void start() {}

  // The construction steps after the fields are stored: init(), then what
  // a derived class adds (call the parent's construct() first).
  virtual void construct() { init(); }
};

// Makes a driver of class T and runs its construction steps.
template <class T, class... Args>
T make_driver(Args&&... args) {
  T driver(std::forward<Args>(args)...);
  driver.construct();
  return driver;
}

}  // namespace korvendal::backend
