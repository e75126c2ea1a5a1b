// The driver of the razud measurement system: every operation goes to the
// measurement-system client's shared server proxy `s`, held as
// `connet_super`, and its result (or error) comes back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/value.hpp"
#include "korvendal/backend/base.hpp"
#include "platform/razud/client.hpp"

namespace korvendal::backend {

class RazudDriverSystem : public DriverSystem {
 public:
  using DriverSystem::DriverSystem;

  // The client's server proxy; set by construct() after init(). Every
  // RazudDriverSystem holds the same proxy.
  std::optional<platform::razud::Connection> connet_super;

  // DriverSystem's steps, then connet_super = the proxy.
  void construct() override;

  // The proxy's login with user_name as it is at the call (the password is
  // sent nowhere).
  void login() override;
  // The proxy's start.
  virtual void open();
  // login() then open(), both dispatched on the actual class.
  void start() override;

  base::Value read(const std::string& name);
  base::Value write(const std::string& name, const base::Value& value);
  base::Value query(const std::string& name);
  base::Value update(const std::string& name, const base::Value& value);
  // The client module's get_data_by_rid (not through the proxy).
  base::Value get_data_by_rid(std::int64_t rid);

 private:
  // RuntimeError when the driver was not made with make_driver.
  const platform::razud::Connection& proxy() const;
};

}  // namespace korvendal::backend
