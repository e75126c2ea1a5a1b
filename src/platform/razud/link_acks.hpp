// What a link's peer has acknowledged of what was sent on it.
#pragma once

#include <cstdint>

namespace platform::razud {

// The bytes sent on the TCP link `fd` that its peer's system has
// acknowledged since the link began (what reached it, read by its program
// or not; the end of the link counts one), or -1 when the system does not
// tell.
std::int64_t acknowledged_bytes(int fd);

}  // namespace platform::razud
