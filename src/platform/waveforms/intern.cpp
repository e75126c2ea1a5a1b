#include "platform/waveforms/intern.hpp"

#include <string_view>

namespace platform::waveforms::detail {

namespace {

// A table of sets of four slots: a key's hash picks its set, and a key
// made anew takes a slot of its set that holds nothing alive, else the one
// taken longest ago. Four ways keep a pulse's parts (a shape, its scaling,
// its derivative...) whose keys fall in one set from pushing one another
// out; 256 slots hold the few kinds of node a pulse is made of for several
// pulse shapes at once.
constexpr std::size_t kWays = 4, kSets = 64;

struct Slot {
  std::array<char, InternKey::kMostBytes> key{};
  std::size_t size = 0;
  std::weak_ptr<const Node> node;
  bool holds(const InternKey& k) const { return size == k.size() && std::memcmp(key.data(), k.data(), size) == 0; }
};

struct Set {
  std::array<Slot, kWays> ways;
  std::size_t next = 0;  // the way taken longest ago
};

thread_local std::array<Set, kSets> t_table;

Set& set_of(const InternKey& key) {
  return t_table[std::hash<std::string_view>()(std::string_view(key.data(), key.size())) % kSets];
}

}  // namespace

NodePtr find_interned(const InternKey& key) {
  for (const Slot& s : set_of(key).ways)
    if (s.holds(key)) return s.node.lock();
  return nullptr;
}

void keep_interned(const InternKey& key, const NodePtr& node) {
  Set& set = set_of(key);
  Slot* slot = nullptr;
  for (Slot& s : set.ways)
    if (s.holds(key) || (!slot && s.node.expired())) slot = &s;
  if (!slot) {
    slot = &set.ways[set.next];
    set.next = (set.next + 1) % kWays;
  }
  std::memcpy(slot->key.data(), key.data(), key.size());
  slot->size = key.size();
  slot->node = node;
}

}  // namespace platform::waveforms::detail
