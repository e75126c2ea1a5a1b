// Which Host and Origin headers the HTTP transport accepts (protection
// against DNS rebinding and against web pages of other sites).
//
// Loopback names (localhost, 127.0.0.0/8, ::1; any port) are always
// accepted. When the server is bound to a non-loopback address, a Host is
// also accepted if it is listed in allowed_hosts, is the bound address
// itself, or (bound to a wildcard address) names one of the machine's own
// addresses or its host name; an Origin only if listed in allowed_origins.
// A present Origin that is not accepted is refused whatever the Host.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::mcp {

struct Authority {
  std::string host;  // lower case, IPv6 without brackets
  std::optional<int> port;
};

// "name", "name:port", "[v6]", "[v6]:port"; nullopt when malformed.
std::optional<Authority> parse_authority(const std::string& text);
// The authority of an origin "scheme://host[:port]"; nullopt for "null" or
// anything malformed.
std::optional<Authority> parse_origin(const std::string& origin);

bool is_loopback_host(const std::string& host);
// 0.0.0.0, ::, or the empty text: every interface.
bool is_wildcard_host(const std::string& host);

struct OriginPolicy {
  bool bound_loopback = true;
  std::string bound_host;                 // the address given to bind, lower case
  std::vector<std::string> allowed_origins;  // normalised "scheme://host[:port]"
  std::vector<Authority> allowed_hosts;
  std::vector<std::string> own_hosts;     // machine's own addresses and name (wildcard bind)

  bool host_allowed(const std::string& host_header) const;
  bool origin_allowed(const std::string& origin_header) const;

  // Why a request with this Host (Origin) header is refused, in words that
  // say what would allow it (the setting, and the name to add to it); empty
  // when it is accepted. The 403's message, "Forbidden: Host '...' is not
  // allowed: ...".
  std::string host_refusal(const std::string& host_header) const;
  std::string origin_refusal(const std::string& origin_header) const;
};

// Builds the policy of a server bound to `bind_host`: the given lists plus
// KORVENDAL_MCP_ALLOWED_ORIGINS / KORVENDAL_MCP_ALLOWED_HOSTS, and for a
// wildcard bind the machine's addresses and host name.
OriginPolicy make_origin_policy(const std::string& bind_host,
                                const std::vector<std::string>& allowed_origins,
                                const std::vector<std::string>& allowed_hosts);

// Splits a comma-separated list, trimming blanks and dropping empty items.
std::vector<std::string> split_list(const std::string& text);

}  // namespace platform::mcp
