/*
 * Checks the policy that decides which Host and Origin header values a server accepts, from the
 * address it binds to, the origins and hosts it is given, and two environment variables read when
 * the policy is made. parse_authority splits a host[:port] text, and is_loopback_host classifies a
 * host name or address. make_origin_policy builds an OriginPolicy. Its host_allowed and
 * origin_allowed answer yes or no, and its host_refusal and origin_refusal give the refusal text,
 * which is empty when the value is accepted. Each test sets or unsets the environment variables
 * before building a policy; one unsets them right after and still sees the configured names, so
 * the policy keeps what it read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/mcp/origin.hpp"

using namespace platform::mcp;

// The accepted rows show the host lowercased ("LocalHost" gives "localhost"), one trailing dot
// dropped, and IPv6 brackets stripped. The refused rows show that a bare IPv6 address, an empty or
// non-numeric port, a port beyond 16 bits (99999), a bracket left open, a bracketed non-address, a
// space and a path are all malformed.
TEST(Origin, ParsesAuthorities) {
  struct Case {
    const char* text;
    // For a malformed row the port field is not read.
    const char* host;  // nullptr: malformed
    // Compared through value_or(-1), so -1 means the parsed authority has no port.
    int port;          // -1: none
  } cases[] = {
      {"localhost", "localhost", -1},     {"LocalHost:8008", "localhost", 8008},
      {"127.0.0.1:80", "127.0.0.1", 80},  {"[::1]:8008", "::1", 8008},
      {"[::1]", "::1", -1},               {"example.com.", "example.com", -1},
      {"", nullptr, 0},                   {"::1", nullptr, 0},
      {"host:", nullptr, 0},              {"host:99999", nullptr, 0},
      {"host:8a", nullptr, 0},            {"[::1", nullptr, 0},
      {"[nothost]:1", nullptr, 0},        {"a b", nullptr, 0},
      {"evil.example/x", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto a = parse_authority(c.text);
    // A refused input has no host or port to compare, so the row ends here.
    if (!c.host) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines dereference a and must not run when it
    // holds nothing.
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port.value_or(-1), c.port) << c.text;
  }
}

TEST(Origin, LoopbackNames) {
  for (const char* h : {"localhost", "127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1", "LOCALHOST"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"128.0.0.1", "0.0.0.0", "::", "localhost.evil.example", "evil.example", "10.0.0.1"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(Origin, LoopbackBoundServerAcceptsOnlyLoopback) {
  ::unsetenv("KORVENDAL_MCP_ALLOWED_ORIGINS");
  ::unsetenv("KORVENDAL_MCP_ALLOWED_HOSTS");
  // Configured names do not widen a loopback-bound server.
  OriginPolicy p = make_origin_policy("127.0.0.1", {"http://lab.example"}, {"lab.example"});
  EXPECT_TRUE(p.bound_loopback);
  for (const char* h : {"127.0.0.1:8008", "localhost", "[::1]:1"}) EXPECT_TRUE(p.host_allowed(h)) << h;
  for (const char* h : {"lab.example", "evil.example:8008", ""}) EXPECT_FALSE(p.host_allowed(h)) << h;
  // A loopback host passes in any scheme and on any port. "null", an empty value and a bare host
  // without a scheme fail even though the last one is loopback.
  for (const char* o : {"http://localhost:3000", "https://127.0.0.1", "http://[::1]:8080"})
    EXPECT_TRUE(p.origin_allowed(o)) << o;
  for (const char* o : {"http://evil.example", "http://lab.example", "null", "", "localhost"})
    EXPECT_FALSE(p.origin_allowed(o)) << o;
}

TEST(Origin, WildcardBoundServerAcceptsConfiguredAndOwnNames) {
  ::setenv("KORVENDAL_MCP_ALLOWED_ORIGINS", " https://Lab.Example:8443/ ,, ", 1);
  ::setenv("KORVENDAL_MCP_ALLOWED_HOSTS", "lab.example, proxy.example:8443", 1);
  OriginPolicy p = make_origin_policy("0.0.0.0", {"http://desk.example"}, {});
  ::unsetenv("KORVENDAL_MCP_ALLOWED_ORIGINS");
  ::unsetenv("KORVENDAL_MCP_ALLOWED_HOSTS");
  EXPECT_FALSE(p.bound_loopback);
  // A configured host without a port matches on any port ("lab.example" accepts
  // "LAB.example:8008"). One with a port matches only that port, so proxy.example passes on 8443
  // and fails on 8008. A name that merely contains a configured host as a prefix is refused.
  struct HostCase {
    const char* host;
    bool ok;
  } hosts[] = {
      {"localhost:8008", true},    {"lab.example", true},           {"LAB.example:8008", true},
      {"proxy.example:8443", true}, {"proxy.example:8008", false},  {"evil.example", false},
      {"lab.example.evil.example", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(p.host_allowed(c.host), c.ok) << c.host;
  // A wildcard bind fills own_hosts, and each entry is accepted as a Host on any port.
  EXPECT_FALSE(p.own_hosts.empty());
  for (const auto& own : p.own_hosts) {
    // An entry containing a colon is an IPv6 address and needs brackets before a port can follow,
    // so "fe80::1" becomes "[fe80::1]:8008".
    const std::string h = own.find(':') != std::string::npos ? "[" + own + "]:8008" : own + ":8008";
    EXPECT_TRUE(p.host_allowed(h)) << h;
  }
  struct OriginCase {
    const char* origin;
    bool ok;
  } origins[] = {
      {"https://lab.example:8443", true}, {"HTTPS://LAB.EXAMPLE:8443", true}, {"http://desk.example", true},
      {"http://localhost:5173", true},    {"https://lab.example", false},     {"http://evil.example", false},
      {"null", false},
  };
  for (const auto& c : origins) EXPECT_EQ(p.origin_allowed(c.origin), c.ok) << c.origin;
}

// A specific non-loopback address leaves own_hosts empty and accepts its own address as a Host.
// With no configured origins, even an origin naming that address is refused.
TEST(Origin, SpecificBoundAddressAcceptsItself) {
  OriginPolicy p = make_origin_policy("192.0.2.7", {}, {});
  EXPECT_FALSE(p.bound_loopback);
  EXPECT_TRUE(p.own_hosts.empty());
  EXPECT_TRUE(p.host_allowed("192.0.2.7:8008"));
  EXPECT_FALSE(p.host_allowed("192.0.2.8:8008"));
  EXPECT_FALSE(p.origin_allowed("http://192.0.2.7:8008"));
}

TEST(Origin, SplitList) {
  // Each item is trimmed, and items that are empty after trimming are dropped.
  EXPECT_EQ(split_list(" a, b ,,c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_list("").empty());
}

// A refusal says what would allow the name: on a loopback address nothing
// but another address does; elsewhere the setting, with the name to add
// (any port). A header that names nothing says so.
TEST(Origin, ARefusalNamesTheSettingThatAllowsIt) {
  ::unsetenv("KORVENDAL_MCP_ALLOWED_ORIGINS");
  ::unsetenv("KORVENDAL_MCP_ALLOWED_HOSTS");
  const OriginPolicy loopback = make_origin_policy("127.0.0.1", {}, {});
  // The wildcard policy is given "lab.example:8443", so "lab.example" on port 8008 is refused and
  // the refusal suggests the host without its port.
  const OriginPolicy wildcard = make_origin_policy("0.0.0.0", {}, {"lab.example:8443"});
  const std::string on_loopback = "a service on a loopback address takes only loopback ";
  const struct {
    const OriginPolicy* policy;
    bool host;  // else the Origin
    const char* header;
    // An empty refusal means the header is accepted.
    std::string refusal;
  } cases[] = {
      {&wildcard, true, "vm.lab.example.org:8008",
       "Forbidden: Host 'vm.lab.example.org:8008' is not allowed: add 'vm.lab.example.org' to "
       "KORVENDAL_MCP_ALLOWED_HOSTS (comma-separated) to allow it"},
      {&wildcard, true, "lab.example:8008",
       "Forbidden: Host 'lab.example:8008' is not allowed: add 'lab.example' to KORVENDAL_MCP_ALLOWED_HOSTS "
       "(comma-separated) to allow it"},
      {&wildcard, true, "[2001:DB8::7]:8008",
       "Forbidden: Host '[2001:DB8::7]:8008' is not allowed: add '[2001:db8::7]' to KORVENDAL_MCP_ALLOWED_HOSTS "
       "(comma-separated) to allow it"},
      {&wildcard, true, "a b", "Forbidden: Host 'a b' is not allowed: it is no host name or address"},
      {&wildcard, true, "", "Forbidden: Host '' is not allowed: it is no host name or address"},
      {&loopback, true, "vm.lab.example.org:8008",
       "Forbidden: Host 'vm.lab.example.org:8008' is not allowed: " + on_loopback +
           "names; on another address it also takes those in KORVENDAL_MCP_ALLOWED_HOSTS"},
      {&wildcard, false, "HTTPS://Desk.Example:8443/",
       "Forbidden: Origin 'HTTPS://Desk.Example:8443/' is not allowed: add 'https://desk.example:8443' to "
       "KORVENDAL_MCP_ALLOWED_ORIGINS (comma-separated) to allow it"},
      {&wildcard, false, "null",
       "Forbidden: Origin 'null' is not allowed: it is no origin of the form scheme://host[:port]"},
      {&loopback, false, "http://evil.example",
       "Forbidden: Origin 'http://evil.example' is not allowed: " + on_loopback +
           "origins; on another address it also takes those in KORVENDAL_MCP_ALLOWED_ORIGINS"},
      {&wildcard, true, "lab.example:8443", ""},
      {&loopback, true, "localhost:8008", ""},
      {&loopback, false, "http://localhost:5173", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // c.host picks host_refusal or origin_refusal, and both are checked against the same expected
    // text.
    EXPECT_EQ(c.host ? c.policy->host_refusal(c.header) : c.policy->origin_refusal(c.header), c.refusal);
  }
  // A huge header is quoted by its head only.
  const std::string huge(100000, 'a');
  // For a 100000-byte header only its head is quoted, which keeps the refusal under 1000 bytes.
  EXPECT_LT(wildcard.host_refusal(huge).size(), 1000u);
}
