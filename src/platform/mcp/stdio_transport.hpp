// stdio transport: newline-delimited JSON-RPC on standard input and output.
//
// While it serves, the protocol is written through a private duplicate of
// file descriptor 1, fd 1 itself points at standard error and the
// program-wide output stream is standard error: nothing a tool prints (C
// stdio, iostreams, base::print, a child process) can reach the protocol.
// Everything is put back when serving ends.
#pragma once

#include <string>

#include "platform/mcp/protocol.hpp"

namespace platform::mcp {

// Largest message line accepted.
constexpr std::size_t kMaxLineBytes = 8u << 20;

// Serves until standard input ends or `wake_fd` becomes readable. Tool calls
// run on threads of their own (a ping is answered while a tool runs); all of
// them have finished when this returns. A non-empty `banner` is printed
// through the program-wide stream once it points at standard error.
void serve_stdio(const Dispatcher& dispatcher, int wake_fd, const std::string& banner = {});

}  // namespace platform::mcp
