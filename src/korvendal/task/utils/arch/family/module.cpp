#include "korvendal/task/utils/arch/family/module.hpp"

#include "korvendal/task/utils/arch/family/question_key.hpp"

namespace korvendal::arch::family {

GateKey::GateKey(std::uint64_t adapter, std::string_view name, std::span<const std::string> qubits,
                 const base::Value& type)
    : adapter(adapter), size(packed_size(name, qubits)), type(type.is_none() ? base::Value() : type) {
  // The type's own hash raises TypeError for an unhashable type, before any
  // lookup; none, the usual type, needs no call.
  const std::uint64_t t = type.is_none() ? 0 : static_cast<std::uint64_t>(type.hash());
  // Hashed from the texts asked, not from the packed copy just written (a
  // read of it as words would wait for the bytes to be stored).
  const std::uint64_t h = hash_question(name, qubits);
  if (size <= kInline) {
    pack_question(reinterpret_cast<char*>(inline_words.data()), name, qubits);
  } else {
    long_words.resize(size);
    pack_question(long_words.data(), name, qubits);
  }
  hash = static_cast<std::size_t>(detail::fold_product(h ^ adapter ^ size ^ t, 0x9e3779b97f4a7c15ULL));
}

}  // namespace korvendal::arch::family
