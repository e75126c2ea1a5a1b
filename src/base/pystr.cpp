#include "base/pystr.hpp"

#include "base/utf8.hpp"

namespace base::pystr {

namespace {

constexpr bool ascii_space(unsigned char b) { return (b >= 0x09 && b <= 0x0d) || (b >= 0x1c && b <= 0x20); }

// Length of the whitespace character that starts at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return ascii_space(b) ? 1 : 0;
  std::uint32_t cp = 0;
  const std::size_t len = utf8::decode(s, i, cp);
  return len && isspace(cp) ? len : 0;
}

// Length of the whitespace character that ends at s[end - 1], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  const auto b = static_cast<unsigned char>(s[end - 1]);
  if (b < 0x80) return ascii_space(b) ? 1 : 0;
  // Back to the lead byte of the sequence (at most four bytes long).
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
    --start;
  }
  std::uint32_t cp = 0;
  const std::size_t len = utf8::decode(s, start, cp);
  return len == end - start && isspace(cp) ? len : 0;
}

}  // namespace

bool isspace(std::uint32_t cp) {
  if (cp < 0x80) return ascii_space(static_cast<unsigned char>(cp));
  switch (cp) {
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

std::string_view lstrip(std::string_view s) {
  std::size_t i = 0;
  // The common case: ASCII text, no whitespace or a little of it.
  while (i < s.size() && ascii_space(static_cast<unsigned char>(s[i]))) ++i;
  while (i < s.size()) {
    const std::size_t n = space_at(s, i);
    if (!n) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && ascii_space(static_cast<unsigned char>(s[end - 1]))) --end;
  while (end > 0) {
    const std::size_t n = space_before(s, end);
    if (!n) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

}  // namespace base::pystr
