// The measurement-server client entry of the server-backed configuration
// adapters.
//
// `RazudConfig::connect` calls the entry installed here on every call, with
// the service name "RazudServer", the host and the port. The entry is
// process-wide and replaceable (tests install one that records its calls);
// by default it is platform::razud::connect, which makes a connection without
// contacting the server (the first request does, and a refused connection
// then raises ConnectionRefusedError naming host and port). An empty entry
// means that no client is installed: `connect` then raises ImportError.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/razud/client.hpp"

namespace korvendal::arch::family {

using ClientEntry =
    std::function<platform::razud::Connection(std::string_view server_name, const std::string& host, int port)>;

// Installs `entry` (an empty one uninstalls); returns the entry it replaced.
ClientEntry set_client_entry(ClientEntry entry);
// The entry installed now (empty when none is).
ClientEntry client_entry();

}  // namespace korvendal::arch::family
