#include "base/text_head.hpp"

namespace base {

namespace {

// The byte length of the first n characters of s (all of it when shorter).
std::size_t bytes_of_characters(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) continue;
    if (seen++ == n) return i;
  }
  return s.size();
}

}  // namespace

std::string first_characters(std::string_view s, std::size_t n) {
  return std::string(s.substr(0, bytes_of_characters(s, n)));
}

std::string text_head(std::string_view s, std::size_t n) {
  const std::size_t head = bytes_of_characters(s, n);
  if (head == s.size()) return std::string(s);
  std::string out(s.substr(0, head));
  out += "... (";
  out += std::to_string(s.size());
  out += " bytes in all)";
  return out;
}

}  // namespace base
