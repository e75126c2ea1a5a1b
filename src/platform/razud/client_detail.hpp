// What the client's transports share (client.cpp, tcp_transport.cpp).
#pragma once

#include <functional>

namespace platform::razud {

// The work done while an answer is awaited. What it throws is dropped:
// nothing of it reaches the answer.
void run_meanwhile(const std::function<void()>& meanwhile);

}  // namespace platform::razud
