// An in-process razud server with the test interface on, to which every
// connection of the test (the proxy `s` included) is routed while alive.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"

namespace base {
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.repr(); }
}  // namespace base

namespace kvtest {

struct RazudServer {
  explicit RazudServer(base::Dict tree = {})
      : core(std::make_shared<platform::razud::ServerCore>(std::move(tree),
                                                           platform::razud::ServerOptions{true})),
        route(platform::razud::in_process_transport(core)) {}

  // The methods called since the last reset, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const base::Value& call : core->calls()) names.push_back(call.at(0).as_text());
    return names;
  }
  // The calls since the last reset as one text: [('login', [], {}), ...].
  std::string calls() const { return base::Value(core->calls()).repr(); }
  base::Value tree() const { return base::Value(core->state().tree); }

  std::shared_ptr<platform::razud::ServerCore> core;
  platform::razud::TransportOverride route;
};

}  // namespace kvtest
