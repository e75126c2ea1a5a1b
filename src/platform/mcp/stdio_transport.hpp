// stdio transport: newline-delimited JSON-RPC on standard input and output.
//
// Standard output carries the protocol only. A program that serves over
// stdio calls `reserve_stdio()` first thing, before it loads anything: the
// protocol is then written through a private duplicate of file descriptor 1
// and read from a private duplicate of descriptor 0; descriptor 1 points at
// standard error, descriptor 0 at /dev/null (a child process or a prompt
// can never read a request), and the program-wide output stream is standard
// error. Nothing printed while loading or serving (C stdio, iostreams,
// base::print, a child process) can reach the protocol.
//
// Without a reservation, serving does the same for its own duration and
// puts everything back when it ends.
//
// Tool calls run on a pool of threads with a bounded queue (a ping is
// answered while tools run); a call that finds the queue full is answered
// at once with a "Server busy" error. A call cancelled by the client
// (notifications/cancelled) gets no answer.
//
// The end of the input stops serving as a signal stops a server: the calls
// still running or waiting are cancelled, so that a call stuck on a peer
// never holds a program whose client has gone; each is answered with an
// error naming the stop, for a client that still reads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/mcp/protocol.hpp"

namespace platform::mcp {

// Largest message line accepted.
constexpr std::size_t kMaxLineBytes = 8u << 20;

// Takes standard input and output for the protocol for the rest of the
// process (see the file comment). Idempotent. OSError when a descriptor
// cannot be duplicated or /dev/null opened; then nothing has changed.
void reserve_stdio();
bool stdio_reserved();

struct StdioLimits {
  std::size_t workers = 32;
  std::size_t max_queued = 10000;
};

// The reason the calls are cancelled with at the end of the input.
inline constexpr const char* kEndOfInputStop = "the server is stopping at the end of its input";

// Serves until standard input ends or `wake_fd` becomes readable; every
// tool call has ended when this returns (answered, or cancelled by its
// client without an answer). At the end of the input `at_end` runs, when given, and may see
// to the calls' end (true: a server hands that to the program's stop on
// signals); else they are cancelled there, with kEndOfInputStop. A non-empty
// `banner` is printed through the program-wide stream once it points at
// standard error.
void serve_stdio(const Dispatcher& dispatcher, int wake_fd, const std::string& banner = {},
                 StdioLimits limits = {}, const std::function<bool()>& at_end = {});

}  // namespace platform::mcp
