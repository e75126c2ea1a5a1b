#include "korvendal/task/utils/arch/family/module.hpp"

#include "korvendal/task/utils/arch/family/question_key.hpp"

namespace korvendal::arch::family {

GateKey::GateKey(std::uint64_t adapter, std::string_view name, std::span<const std::string> qubits,
                 const base::Value& type)
    : adapter(adapter), type(type) {
  pack_question(words, name, qubits);
  // The type's own hash raises TypeError for an unhashable type, before any
  // lookup; none, the usual type, needs no call.
  const std::uint64_t t = type.is_none() ? 0 : static_cast<std::uint64_t>(type.hash());
  const std::uint64_t h = detail::fold_product(hash_question(name, qubits) ^ adapter, 0x9e3779b97f4a7c15ULL);
  hash = static_cast<std::size_t>(detail::fold_product(h ^ t, 0xbf58476d1ce4e5b9ULL));
}

}  // namespace korvendal::arch::family
