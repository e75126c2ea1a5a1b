// Who may use an HTTP service bound to a non-loopback address: clients that
// send `Authorization: Bearer <token>`.
//
// The token is the one configured (RunOptions::token, else the environment
// variable KORVENDAL_MCP_TOKEN: see settings.hpp); without one, a new random one is
// made at start, written once to standard error and to a file readable by
// the owner only (mode 0600), whose path the log names: the file given by
// KORVENDAL_MCP_TOKEN_FILE, else mcp-token-<port> in
// $XDG_RUNTIME_DIR/korvendal or, without that variable, in ~/.korvendal.
// A service bound to a loopback address needs no token.
//
// Errors: a token file that cannot be written raises OSError naming it.
#pragma once

#include <optional>
#include <string>

namespace platform::mcp {

// The token clients must send, or nothing when `bind_host` is loopback.
std::optional<std::string> access_token(const std::string& bind_host, int port,
                                        const std::optional<std::string>& configured);

// Whether an Authorization header value carries `token` (scheme "Bearer",
// any case; compared in constant time).
bool bearer_matches(const std::string& authorization, const std::string& token);

// Where a generated token of a service on `port` is written.
std::string token_file_path(int port);

}  // namespace platform::mcp
