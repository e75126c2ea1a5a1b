// Splitting device addresses (URL texts) the way Python's urllib.parse does
// it, so that addresses written for the measurement system's Python tools
// mean the same here: "remote://10.0.0.5:8080",
// "driver+scope-a://TCPIP0::1.2.3.4::INSTR?timeout=3".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvendal::utils {

struct SplitUrl {
  std::string scheme;  // lower case; empty when there is none
  std::string netloc;  // between "//" and the next "/", "?" or "#", as written
  std::string path;
  std::string query;
  std::string fragment;

  // The host of the network location in lower case; none when empty.
  std::optional<std::string> hostname() const;
  // The port of the network location; none when not given. A port that is
  // not made of ASCII digits raises ValueError "Port could not be cast to
  // integer value as '<port>'", one above 65535 "Port out of range 0-65535".
  std::optional<int> port() const;
};

// Leading C0 controls and blanks are dropped and tabs and line breaks
// removed; the scheme is the text before the first ":" when it starts with a
// letter and holds only letters, digits, "+", "-" and "."; a network location
// with unbalanced brackets raises ValueError "Invalid IPv6 URL".
SplitUrl urlsplit(std::string_view url);

// Form-encoded query pairs in order: split at "&", pairs without "=" or with
// an empty value dropped, "+" read as a blank and %-escapes decoded (invalid
// UTF-8 becomes U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_qsl(std::string_view query);

// %-escapes decoded as UTF-8 (invalid sequences become U+FFFD); a "%" not
// followed by two hexadecimal digits stays as it is.
std::string unquote(std::string_view text);

}  // namespace korvendal::utils
