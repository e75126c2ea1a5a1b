#include "korvendal/task/utils/arch/family/module.hpp"

#include <functional>

namespace korvendal::arch::family {

namespace {

std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

GateKey::GateKey(std::uint64_t adapter, std::string_view name, std::span<const std::string> qubits,
                 const base::Value& type)
    : adapter(adapter), name(name), qubits(qubits.begin(), qubits.end()), type(type) {
  std::size_t h = std::hash<std::uint64_t>{}(adapter);
  h = mix(h, std::hash<std::string_view>{}(name));
  for (const auto& q : this->qubits) h = mix(h, std::hash<std::string>{}(q));
  hash = mix(h, type.hash());  // TypeError for an unhashable type, before any lookup
}

}  // namespace korvendal::arch::family
