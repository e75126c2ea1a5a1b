// Shared helpers of the razud stand-in tests.
#pragma once

#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "base/value.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/wire.hpp"

namespace base {
// Readable values in test failures.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.repr(); }
}  // namespace base

namespace razud_test {

inline std::string source_path(const std::string& rel) {
  return std::string(KORVENDAL_SOURCE_DIR) + "/" + rel;
}

inline base::Value demo_chip() {
  std::ifstream in(source_path("data/demo-chip.json"));
  std::ostringstream s;
  s << in.rdbuf();
  return platform::razud::wire::decode(s.str());
}

// An in-process server that every connection of the test talks to.
struct InProcessServer {
  explicit InProcessServer(base::Dict tree = {})
      : core(std::make_shared<platform::razud::ServerCore>(std::move(tree),
                                                           platform::razud::ServerOptions{true})),
        route(platform::razud::in_process_transport(core)) {}
  std::shared_ptr<platform::razud::ServerCore> core;
  platform::razud::TransportOverride route;
};

}  // namespace razud_test
