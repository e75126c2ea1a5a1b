#include "platform/waveforms/intern.hpp"

#include <string_view>

namespace platform::waveforms::detail {

namespace {

// A direct-mapped table: a key's hash picks its one slot. 256 slots hold the
// few kinds of node a pulse is made of for several pulse shapes at once.
constexpr std::size_t kSlots = 256;

struct Slot {
  std::array<char, InternKey::kMostBytes> key{};
  std::size_t size = 0;
  std::weak_ptr<const Node> node;
};

thread_local std::array<Slot, kSlots> t_table;

Slot& slot_of(const InternKey& key) {
  return t_table[std::hash<std::string_view>()(std::string_view(key.data(), key.size())) % kSlots];
}

}  // namespace

NodePtr find_interned(const InternKey& key) {
  const Slot& s = slot_of(key);
  if (s.size != key.size() || std::memcmp(s.key.data(), key.data(), key.size()) != 0) return nullptr;
  return s.node.lock();
}

void keep_interned(const InternKey& key, const NodePtr& node) {
  Slot& s = slot_of(key);
  std::memcpy(s.key.data(), key.data(), key.size());
  s.size = key.size();
  s.node = node;
}

}  // namespace platform::waveforms::detail
