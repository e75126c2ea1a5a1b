/*
 * Tests urlsplit, which splits a URL into the scheme, netloc, path, query and fragment fields of a
 * SplitUrl, and that struct's hostname() and port() readers, plus parse_qsl for query strings. The
 * case tables run under SCOPED_TRACE so a failing row names its URL. Some errors come from
 * urlsplit itself and others only when port() is read, and the error table marks which is which.
 */
#include "korvendal/task/utils/package/url.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"

namespace ku = korvendal::utils;

// Expected values are what Python's urllib.parse gives for the same texts.
TEST(UrlSplit, PartsHostAndPort) {
  struct Case {
    std::string url, scheme, netloc, path, query, fragment;
    std::optional<std::string> host;
    std::optional<int> port;
  } cases[] = {
      {"remote://10.0.0.5:8080", "remote", "10.0.0.5:8080", "", "", "", "10.0.0.5", 8080},
      {"REMOTE://Host.Example:0/x?y=1", "remote", "Host.Example:0", "/x", "y=1", "",
       "host.example", 0},
      {"driver://1.2.3.4", "driver", "1.2.3.4", "", "", "", "1.2.3.4", std::nullopt},
      {"remote+abc://h", "remote+abc", "h", "", "", "", "h", std::nullopt},
      {"remote://[::1]:22", "remote", "[::1]:22", "", "", "", "::1", 22},
      {"remote://[FE80::1%Eth0]", "remote", "[FE80::1%Eth0]", "", "", "", "fe80::1%Eth0",
       std::nullopt},
      {"  \tre\nmote://h:12#frag?q=1", "remote", "h:12", "", "", "frag?q=1", "h", 12},
      {"remote://u:p@H:7", "remote", "u:p@H:7", "", "", "", "h", 7},
      {"remote://h:", "remote", "h:", "", "", "", "h", std::nullopt},
      {"remote://:99", "remote", ":99", "", "", "", std::nullopt, 99},
      {"remote://h:080", "remote", "h:080", "", "", "", "h", 80},
      // No scheme: a first character that is not a letter, or a character
      // that no scheme holds.
      {"1abc://h", "", "", "1abc://h", "", "", std::nullopt, std::nullopt},
      {"a_b://h", "", "", "a_b://h", "", "", std::nullopt, std::nullopt},
      {"nocolon", "", "", "nocolon", "", "", std::nullopt, std::nullopt},
      {"remote://[v1.x]", "remote", "[v1.x]", "", "", "", "v1.x", std::nullopt},
  };
  // Among the rows: leading blanks and an inner tab or newline are dropped, so the scheme still
  // reads "remote". A '#' before '?' makes all of "frag?q=1" the fragment. "h:080" reads port 80.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ku::SplitUrl u = ku::urlsplit(c.url);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.netloc, c.netloc);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.query, c.query);
    EXPECT_EQ(u.fragment, c.fragment);
    // hostname drops brackets and user info and lower-cases the host, but the zone after '%' keeps
    // its case, as in "fe80::1%Eth0".
    EXPECT_EQ(u.hostname(), c.host);
    EXPECT_EQ(u.port(), c.port);
  }
}

TEST(UrlSplit, InstrumentAddressesKeepTheirNetworkLocation) {
  // The scheme is lower-cased with its '+' and '-' parts. A netloc full of "::" without brackets
  // is kept whole and is not read as IPv6.
  ku::SplitUrl u = ku::urlsplit("driver+Scope-A://TCPIP0::1.2.3.4::INSTR?timeout=3");
  EXPECT_EQ(u.scheme, "driver+scope-a");
  EXPECT_EQ(u.netloc, "TCPIP0::1.2.3.4::INSTR");
  EXPECT_EQ(u.query, "timeout=3");
  // Only a remote address reads its port; this one has none that parses.
  EXPECT_THROW(u.port(), base::ValueError);
}

TEST(UrlSplit, Errors) {
  struct Case {
    std::string url, message;
    bool port;  // the error comes from reading the port
  } cases[] = {
      {"remote://[::1", "Invalid IPv6 URL", false},
      {"remote://x]", "Invalid IPv6 URL", false},
      {"remote://a[::1]", "Invalid IPv6 URL", false},
      {"remote://[::1]x", "Invalid IPv6 URL", false},
      {"remote://[1.2.3.4]", "An IPv4 address cannot be in brackets", false},
      {"remote://[zz]", "'zz' does not appear to be an IPv4 or IPv6 address", false},
      {"remote://[vq.x]", "IPvFuture address is invalid", false},
      {"remote://h:abc", "Port could not be cast to integer value as 'abc'", true},
      {"remote://h:-1", "Port could not be cast to integer value as '-1'", true},
      {"remote://h:70000", "Port out of range 0-65535", true},
      {"remote://h:99999999999", "Port out of range 0-65535", true},
      {"remote://h:\xef\xbc\x91", "Port could not be cast to integer value as '\xef\xbc\x91'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      // For rows with port false, urlsplit must throw; if it returns, the ASSERT ends the loop
      // with a failure.
      ku::SplitUrl u = ku::urlsplit(c.url);
      ASSERT_TRUE(c.port) << "no error from urlsplit";
      u.port();
      FAIL() << "no error";
    } catch (const base::ValueError& e) {
      // "-1" is a cast error, not a range error, and 99999999999 is a range error, so a long digit
      // run does not overflow into a cast failure.
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(ParseQsl, FormEncodedPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Pairs with an empty value ("b=", "c") and empty pieces ("&&") are dropped, but "=v" is kept
  // with an empty key. '+' and "%20" both become spaces, a malformed "%zz" stays as written, and
  // escapes that do not form valid UTF-8 become replacement characters, as the g and h rows show.
  EXPECT_EQ(ku::parse_qsl("a=1&b=&c&=v&&d=x+y%20z&e=%zz&f=%E4%B8%AD&g=%FF%41&h=%E4%B8"),
            (Pairs{{"a", "1"},
                   {"", "v"},
                   {"d", "x y z"},
                   {"e", "%zz"},
                   {"f", "\xe4\xb8\xad"},
                   {"g", "\xef\xbf\xbd" "A"},
                   {"h", "\xef\xbf\xbd"}}));
  // Only the first '=' splits a pair.
  EXPECT_EQ(ku::parse_qsl("a=1=2"), (Pairs{{"a", "1=2"}}));
  EXPECT_EQ(ku::parse_qsl(""), Pairs{});
}
