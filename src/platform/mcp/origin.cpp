#include "platform/mcp/origin.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/text_head.hpp"

namespace platform::mcp {

namespace {

// Casts to unsigned char before tolower, because passing a negative char is undefined behaviour.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips only spaces and tabs; text that is all blanks gives the empty string.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// At most five digits, so v cannot overflow before the 65535 check: "08080" gives 8080, "70000"
// and "+80" are refused.
std::optional<int> parse_port(const std::string& s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

// Letters, digits, hyphen, dot and underscore only; the empty host is refused.
bool valid_host_chars(const std::string& h) {
  if (h.empty()) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// Normalised origin text, or empty when malformed.
std::string normalise_origin(const std::string& origin) {
  auto sep = origin.find("://");
  if (sep == std::string::npos || sep == 0) return {};
  std::string scheme = lower(origin.substr(0, sep));
  std::string rest = origin.substr(sep + 3);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  auto auth = parse_authority(rest);
  if (!auth) return {};
  std::string out = scheme;
  out += "://";
  // After parse_authority a colon can remain in the host only for a bracketed IPv6 address.
  const bool v6 = auth->host.find(':') != std::string::npos;
  if (v6) out += '[';
  out += auth->host;
  if (v6) out += ']';
  if (auth->port) {
    out += ':';
    out += std::to_string(*auth->port);
  }
  return out;
}

// The text is lower-cased so IPv6 hex digits match the lower-cased Host header; families other
// than IPv4 and IPv6 are skipped.
void add_address(std::vector<std::string>& out, const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  } else {
    return;
  }
  out.push_back(lower(buf));
}

// If getifaddrs fails only the host name is added; passing size - 1 into a zeroed buffer keeps a
// terminating NUL even if the name is truncated.
std::vector<std::string> machine_hosts() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (auto* a = list; a; a = a->ifa_next)
      if (a->ifa_addr) add_address(out, a->ifa_addr);
    freeifaddrs(list);
  }
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0]) out.push_back(lower(name));
  return out;
}

}  // namespace

// "Example.com:443" gives host "example.com", port 443. A bracketed host must parse as IPv6 and
// may be followed only by ":port". An unbracketed text may hold at most one colon. An empty port
// after a colon is refused, and ":80" or "" fail because the host is empty.
std::optional<Authority> parse_authority(const std::string& text) {
  Authority a;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    a.host = lower(text.substr(1, close - 1));
    std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    in6_addr tmp;
    if (inet_pton(AF_INET6, a.host.c_str(), &tmp) != 1) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon != std::string::npos) {
      if (text.find(':') != colon) return std::nullopt;  // bare IPv6 is not an authority
      port = text.substr(colon + 1);
      if (port.empty()) return std::nullopt;
      a.host = lower(text.substr(0, colon));
    } else {
      a.host = lower(text);
    }
    // A trailing dot is dropped so "localhost." is treated like "localhost".
    if (!a.host.empty() && a.host.back() == '.') a.host.pop_back();
    if (!valid_host_chars(a.host)) return std::nullopt;
  }
  if (!port.empty()) {
    a.port = parse_port(port);
    if (!a.port) return std::nullopt;
  }
  return a;
}

// Only the authority is checked, not the scheme; "null" and "://host" give nullopt.
std::optional<Authority> parse_origin(const std::string& origin) {
  auto sep = origin.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  std::string rest = origin.substr(sep + 3);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return parse_authority(rest);
}

// Accepts "localhost", any 127.x.y.z, ::1, and IPv4-mapped ::ffff:127.x.y.z (byte 12 is the first
// octet of the embedded IPv4). Other names are not resolved.
bool is_loopback_host(const std::string& host) {
  const std::string h = lower(host);
  if (h == "localhost") return true;
  in_addr v4;
  // ntohl puts the first octet in the top byte.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// Exact text comparison; "[::]" is listed because bound_host may keep its brackets.
bool is_wildcard_host(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

// Checks in order: unparsable refused, loopback accepted, loopback bind refuses the rest, then
// allowed_hosts, then the bound address or, for a wildcard bind, own_hosts. An allowed entry
// without a port matches any port; "example.com:8080" matches only that port.
bool OriginPolicy::host_allowed(const std::string& host_header) const {
  auto auth = parse_authority(host_header);
  if (!auth) return false;
  if (is_loopback_host(auth->host)) return true;
  if (bound_loopback) return false;
  for (const auto& allowed : allowed_hosts)
    if (allowed.host == auth->host && (!allowed.port || allowed.port == auth->port)) return true;
  if (!is_wildcard_host(bound_host)) {
    std::string bound = bound_host;
    // Strips brackets so a bound "[fe80::1]" compares with the unbracketed parsed host; the
    // header's port is not compared here.
    if (bound.size() > 2 && bound.front() == '[') bound = bound.substr(1, bound.size() - 2);
    return auth->host == bound;
  }
  return std::find(own_hosts.begin(), own_hosts.end(), auth->host) != own_hosts.end();
}

// A loopback origin is accepted whatever its scheme or port; otherwise only an exact normalised
// match in allowed_origins counts, and the bound address and own_hosts play no part.
bool OriginPolicy::origin_allowed(const std::string& origin_header) const {
  auto auth = parse_origin(origin_header);
  if (auth && is_loopback_host(auth->host)) return true;
  if (bound_loopback) return false;
  const std::string norm = normalise_origin(origin_header);
  if (norm.empty()) return false;
  return std::find(allowed_origins.begin(), allowed_origins.end(), norm) != allowed_origins.end();
}

// Its branches follow host_allowed's order, so the message names the rule that actually refused
// the header.
std::string OriginPolicy::host_refusal(const std::string& host_header) const {
  if (host_allowed(host_header)) return {};
  const std::string refused = "Forbidden: Host '" + base::text_head(host_header) + "' is not allowed: ";
  const auto auth = parse_authority(host_header);
  if (!auth) return refused + "it is no host name or address";
  if (bound_loopback) {
    return refused +
           "a service on a loopback address takes only loopback names; on another address it also takes those in "
           "KORVENDAL_MCP_ALLOWED_HOSTS";
  }
  const bool v6 = auth->host.find(':') != std::string::npos;
  // IPv6 is re-bracketed so the suggested entry parses back through parse_authority when added to
  // the allowed-hosts variable.
  const std::string name = v6 ? "[" + auth->host + "]" : auth->host;
  return refused + "add '" + base::text_head(name) + "' to KORVENDAL_MCP_ALLOWED_HOSTS (comma-separated) to allow it";
}

// The suggestion is the normalised origin, which is exactly the form allowed_origins is compared
// against.
std::string OriginPolicy::origin_refusal(const std::string& origin_header) const {
  if (origin_allowed(origin_header)) return {};
  const std::string refused = "Forbidden: Origin '" + base::text_head(origin_header) + "' is not allowed: ";
  const std::string origin = normalise_origin(origin_header);
  if (origin.empty()) return refused + "it is no origin of the form scheme://host[:port]";
  if (bound_loopback) {
    return refused +
           "a service on a loopback address takes only loopback origins; on another address it also takes those in "
           "KORVENDAL_MCP_ALLOWED_ORIGINS";
  }
  return refused + "add '" + base::text_head(origin) + "' to KORVENDAL_MCP_ALLOWED_ORIGINS (comma-separated) to allow it";
}

// Looping while start <= size catches the item after the last comma; "a, ,b," gives {"a","b"} and
// "" gives an empty list.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = trim(text.substr(start, comma - start));
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

// Entries from the arguments and environment that do not parse are dropped without notice.
OriginPolicy make_origin_policy(const std::string& bind_host,
                                const std::vector<std::string>& allowed_origins,
                                const std::vector<std::string>& allowed_hosts) {
  OriginPolicy p;
  p.bound_host = lower(bind_host);
  {
    std::string h = p.bound_host;
    // Brackets are removed only for the loopback test; bound_host keeps them, which
    // is_wildcard_host and host_allowed allow for.
    if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    // A wildcard bind is never treated as loopback, so it takes non-loopback hosts.
    p.bound_loopback = !is_wildcard_host(p.bound_host) && is_loopback_host(h);
  }
  std::vector<std::string> origins = allowed_origins;
  std::vector<std::string> hosts = allowed_hosts;
  if (const char* env = std::getenv("KORVENDAL_MCP_ALLOWED_ORIGINS")) {
    auto more = split_list(env);
    origins.insert(origins.end(), more.begin(), more.end());
  }
  if (const char* env = std::getenv("KORVENDAL_MCP_ALLOWED_HOSTS")) {
    auto more = split_list(env);
    hosts.insert(hosts.end(), more.begin(), more.end());
  }
  for (const auto& o : origins)
    if (auto n = normalise_origin(o); !n.empty()) p.allowed_origins.push_back(n);
  for (const auto& h : hosts)
    if (auto a = parse_authority(h)) p.allowed_hosts.push_back(*a);
  // own_hosts is gathered once here, so addresses the machine gains later are not accepted.
  if (!p.bound_loopback && is_wildcard_host(p.bound_host)) p.own_hosts = machine_hosts();
  return p;
}

}  // namespace platform::mcp
