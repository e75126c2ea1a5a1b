#include "korvendal/task/utils/arch/family/module.hpp"

#include "korvendal/task/utils/arch/family/question_key.hpp"

namespace korvendal::arch::family {

GateKey::GateKey(std::uint64_t adapter, std::string_view name, std::span<const std::string> qubits,
                 const base::Value& type)
    : adapter(adapter), size(packed_size(name, qubits)), type(type.is_none() ? base::Value() : type) {
  // The type's own hash raises TypeError for an unhashable type, before any
  // lookup; none, the usual type, needs no call.
  const std::uint64_t t = type.is_none() ? 0 : static_cast<std::uint64_t>(type.hash());
  std::uint64_t h;
  if (size <= kInline) {
    pack_question(reinterpret_cast<char*>(inline_words.data()), name, qubits);
    // The four words of the padded text, two products side by side.
    h = detail::fold_product(inline_words[0] ^ 0xa0761d6478bd642fULL, inline_words[1] ^ 0xe7037ed1a0b428dbULL) ^
        detail::fold_product(inline_words[2] ^ 0x8ebc6af09c88c6e3ULL, inline_words[3] ^ 0x589965cc75374cc3ULL);
  } else {
    long_words.resize(size);
    pack_question(long_words.data(), name, qubits);
    h = hash_text(long_words);
  }
  hash = static_cast<std::size_t>(detail::fold_product(h ^ adapter ^ size ^ t, 0x9e3779b97f4a7c15ULL));
}

}  // namespace korvendal::arch::family
