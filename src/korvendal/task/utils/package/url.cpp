/*
 * Splits an address text into scheme, network location, path, query and fragment, and decodes
 * query pairs and %-escapes. urlsplit cleans the input and then cuts the parts off in turn: scheme
 * first, then the "//" network location, then fragment, then query, with the rest left as the
 * path. A network location holding brackets is checked through check_bracketed_netloc and
 * check_bracketed_host before anything is returned. hostname and port work the host and port out
 * again from the stored netloc on each call through hostinfo, so they keep no state of their own.
 * parse_qsl splits at "&" and passes each name and value through unquote, which gathers raw bytes
 * and then decodes them as UTF-8.
 */
#include "korvendal/task/utils/package/url.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace korvendal::utils {

namespace {

// These are the characters a scheme may hold. The first character must also pass is_alpha, which
// urlsplit checks separately.
bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only A-Z are changed, so the bytes of multi-byte UTF-8 sequences pass through untouched.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// (before, found, after) of the first / last occurrence of `sep`.
struct Parts {
  std::string before;
  bool found;
  std::string after;
};
// When sep is absent, the whole text goes to `before`; partition("a:b:c", ':') gives ("a", true,
// "b:c").
Parts partition(const std::string& s, char sep) {
  std::size_t i = s.find(sep);
  if (i == std::string::npos) return {s, false, ""};
  return {s.substr(0, i), true, s.substr(i + 1)};
}
// When sep is absent, the whole text goes to `after`, so callers that take `.after` get the full
// netloc when there is no "@". rpartition("u@p@h", '@') gives ("u@p", true, "h").
Parts rpartition(const std::string& s, char sep) {
  std::size_t i = s.rfind(sep);
  if (i == std::string::npos) return {"", false, s};
  return {s.substr(0, i), true, s.substr(i + 1)};
}

// A leading "v" selects the IPvFuture form. Any other host must parse as IPv6 and must not parse
// as IPv4.
void check_bracketed_host(const std::string& host) {
  if (host.starts_with("v")) {
    // vHEX.anything
    std::size_t dot = host.find('.');
    // At least one hex digit must sit between "v" and the first dot, and something must follow the
    // dot: "v1.x" passes, while "v.x" and "v1." fail.
    bool ok = dot != std::string::npos && dot > 1 && dot + 1 < host.size();
    for (std::size_t i = 1; ok && i < dot; ++i) ok = std::isxdigit(static_cast<unsigned char>(host[i]));
    if (!ok) throw base::ValueError("IPvFuture address is invalid");
    return;
  }
  unsigned char buf[16];
  // IPv4 is tested first so that a dotted IPv4 address gets its own message instead of the general
  // one.
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    throw base::ValueError("An IPv4 address cannot be in brackets");
  }
  // The zone id after "%" is cut off before the IPv6 parse. A "%" with nothing after it is
  // rejected, so "fe80::1%" fails while "fe80::1%eth0" passes.
  std::string addr = partition(host, '%').before;
  if (inet_pton(AF_INET6, addr.c_str(), buf) != 1 || (host.find('%') != std::string::npos &&
                                                       partition(host, '%').after.empty())) {
    throw base::ValueError(base::repr_text(host) + " does not appear to be an IPv4 or IPv6 address");
  }
}

void check_bracketed_netloc(const std::string& netloc) {
  // Only the part after the last "@" is checked, so brackets in the user info do not count as the
  // host's.
  const std::string host_port = rpartition(netloc, '@').after;
  Parts br = partition(host_port, '[');
  std::string host;
  if (br.found) {
    // Text before "[" is an error, and after "]" only a ":" port may follow.
    if (!br.before.empty()) throw base::ValueError("Invalid IPv6 URL");
    Parts inner = partition(br.after, ']');
    host = inner.before;
    if (!inner.after.empty() && inner.after[0] != ':') throw base::ValueError("Invalid IPv6 URL");
  } else {
    // When the "[" lies only in the user info, the host is taken up to the first ":" and is still
    // checked as a bracketed host.
    host = partition(host_port, ':').before;
  }
  check_bracketed_host(host);
}

// (host, port) of a network location; port empty when absent.
std::pair<std::string, std::string> hostinfo(const std::string& netloc) {
  const std::string info = rpartition(netloc, '@').after;
  Parts br = partition(info, '[');
  // For "[::1]:80" the host is "::1" and the port is "80". Text after "]" without a ":" gives an
  // empty port.
  if (br.found) {
    Parts inner = partition(br.after, ']');
    return {inner.before, partition(inner.after, ':').after};
  }
  // Without brackets the split is at the first ":", so "h:1:2" gives the port "1:2", which port()
  // rejects as not all digits.
  Parts hp = partition(info, ':');
  return {hp.before, hp.after};
}

// The result -1 marks a character that is not hex; unquote then leaves the "%" as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

SplitUrl urlsplit(std::string_view input) {
  std::size_t start = 0;
  while (start < input.size() && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  std::string url;
  // Tab, CR and LF are removed anywhere in the text, not only at its ends.
  for (char c : input.substr(start)) {
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
  }
  SplitUrl r;
  std::size_t colon = url.find(':');
  // A colon at position 0, or a first character that is not a letter, leaves everything for the
  // later parts; "1x:y" keeps the scheme empty.
  if (colon != std::string::npos && colon > 0 && is_alpha(url[0])) {
    bool ok = true;
    for (std::size_t k = 0; k < colon && ok; ++k) ok = is_scheme_char(url[k]);
    if (ok) {
      r.scheme = ascii_lower(url.substr(0, colon));
      url = url.substr(colon + 1);
    }
  }
  // The netloc ends at the first "/", "?" or "#" after "//". "//h:80/p?q" gives netloc "h:80" and
  // leaves "/p?q".
  if (url.starts_with("//")) {
    std::size_t end = url.find_first_of("/?#", 2);
    if (end == std::string::npos) end = url.size();
    r.netloc = url.substr(2, end - 2);
    url = url.substr(end);
    bool open = r.netloc.find('[') != std::string::npos;
    bool close = r.netloc.find(']') != std::string::npos;
    if (open != close) throw base::ValueError("Invalid IPv6 URL");
    if (open) check_bracketed_netloc(r.netloc);
  }
  // The fragment is cut off before the query, so a "?" inside the fragment stays there: "p?a#b?c"
  // gives query "a" and fragment "b?c".
  if (std::size_t h = url.find('#'); h != std::string::npos) {
    r.fragment = url.substr(h + 1);
    url.resize(h);
  }
  if (std::size_t q = url.find('?'); q != std::string::npos) {
    r.query = url.substr(q + 1);
    url.resize(q);
  }
  r.path = url;
  return r;
}

// Only the address part is lowered and the zone id keeps its case, so "[FE80::1%Eth0]" gives
// "fe80::1%Eth0".
std::optional<std::string> SplitUrl::hostname() const {
  std::string host = hostinfo(netloc).first;
  if (host.empty()) return std::nullopt;
  Parts zone = partition(host, '%');
  return ascii_lower(zone.before) + (zone.found ? "%" + zone.after : "");
}

std::optional<int> SplitUrl::port() const {
  std::string text = hostinfo(netloc).second;
  if (text.empty()) return std::nullopt;
  bool digits = true;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    throw base::ValueError("Port could not be cast to integer value as " + base::repr_text(text));
  }
  // Leading zeros are stripped before the length check, so "000080" is 80 and an all-zero port is
  // 0. More than five significant digits fail before stol runs, so stol is never given a number
  // too long for it.
  std::size_t first = text.find_first_not_of('0');
  std::string significant = first == std::string::npos ? "0" : text.substr(first);
  if (significant.size() > 5 || std::stol(significant) > 65535) {
    throw base::ValueError("Port out of range 0-65535");
  }
  return static_cast<int>(std::stol(significant));
}

std::string unquote(std::string_view text) {
  // Text without any "%" is returned as it is, with no UTF-8 decoding.
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text: "%41" gives "A", while a trailing "%4" is kept
    // literally.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return base::utf8::decode_replace(bytes);
}

std::vector<std::pair<std::string, std::string>> parse_qsl(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (query.empty()) return pairs;
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = query.find('&', start);
    std::string_view item =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::size_t eq = item.find('=');
    // Empty items, items without "=" and items with an empty value are skipped, so "a=1&&b=&c"
    // yields only ("a", "1"). An empty name is kept, so "=x" gives ("", "x").
    if (!item.empty() && eq != std::string_view::npos && eq + 1 < item.size()) {
      auto plus_to_blank = [](std::string_view s) {
        std::string t(s);
        for (char& c : t) {
          if (c == '+') c = ' ';
        }
        return t;
      };
      // Plus signs become blanks before unquoting, so "%2B" still decodes to a literal "+".
      pairs.emplace_back(unquote(plus_to_blank(item.substr(0, eq))),
                         unquote(plus_to_blank(item.substr(eq + 1))));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

}  // namespace korvendal::utils
