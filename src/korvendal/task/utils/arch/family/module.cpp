#include "korvendal/task/utils/arch/family/module.hpp"

#include <functional>

namespace korvendal::arch::family {

namespace {

std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Appends a word after its length (seven bits a byte, the last byte below
// 128), so that no two lists of words pack alike.
void pack(std::string& out, std::string_view word) {
  std::size_t n = word.size();
  while (n >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  out.append(word);
}

}  // namespace

GateKey::GateKey(std::uint64_t adapter, std::string_view name, std::span<const std::string> qubits,
                 const base::Value& type)
    : adapter(adapter), type(type) {
  pack(words, name);
  for (const auto& q : qubits) pack(words, q);
  hash = mix(mix(std::hash<std::uint64_t>{}(adapter), std::hash<std::string>{}(words)),
             type.hash());  // TypeError for an unhashable type, before any lookup
}

}  // namespace korvendal::arch::family
