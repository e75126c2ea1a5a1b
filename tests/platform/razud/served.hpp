// A stand-in's link server in process, on a free loopback port, for the
// tests of its links.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/value.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/tcp_server.hpp"

namespace razud_test {

// A server whose settings `set` makes before it starts.
struct Served {
  explicit Served(const std::function<void(platform::razud::TcpServer&)>& set)
      : Served(std::make_shared<platform::razud::ServerCore>(base::Dict{}), set) {}
  Served(std::shared_ptr<platform::razud::ServerCore> c, const std::function<void(platform::razud::TcpServer&)>& set)
      : core(std::move(c)), server(core, platform::razud::Address{"127.0.0.1", 0}) {
    set(server);
    server.start();
  }
  std::shared_ptr<platform::razud::ServerCore> core;
  platform::razud::TcpServer server;
};

}  // namespace razud_test
