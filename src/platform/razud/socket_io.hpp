// Small socket helpers shared by the client and the server.
#pragma once

#include <string>
#include <string_view>

#include "platform/razud/client.hpp"

namespace platform::razud {

// Sends all of `data` (retrying short writes and interruptions); false when
// the link is broken. Never raises SIGPIPE.
bool send_all(int fd, std::string_view data);

// "host:port" for messages.
std::string where(const Address& address);

}  // namespace platform::razud
