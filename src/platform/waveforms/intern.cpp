#include "platform/waveforms/intern.hpp"

#include <cstdint>

#include "platform/waveforms/waveform.hpp"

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
};

// The ways' hashes lie together, so that a look-up reads one line of them
// and the key of the way whose hash matches.
struct Set {
  std::array<std::uint64_t, kWays> hashes{};  // each way's key's (0: none yet)
  std::size_t next = 0;                       // the way taken longest ago
  std::array<Slot, kWays> ways;

  bool holds(std::size_t way, const InternKey& k) const {
    const Slot& s = ways[way];
    return hashes[way] == k.hash() && s.size == k.size() && std::memcmp(s.key.data(), k.data(), s.size) == 0;
  }
};

thread_local std::array<Set, kSets> t_table;

Set& set_of(const InternKey& key) { return t_table[key.hash() >> 58]; }
static_assert(kSets == 64);

}  // namespace

NodePtr find_interned(const InternKey& key) {
  const Set& set = set_of(key);
  for (std::size_t way = 0; way < kWays; ++way)
    if (set.holds(way, key)) return set.ways[way].node.lock();
  return nullptr;
}

void keep_interned(const InternKey& key, const NodePtr& node) {
  Set& set = set_of(key);
  std::size_t way = kWays;
  for (std::size_t w = 0; w < kWays && way == kWays; ++w)
    if (set.holds(w, key)) way = w;
  for (std::size_t w = 0; w < kWays && way == kWays; ++w)
    if (set.ways[w].node.expired()) way = w;
  if (way == kWays) {
    way = set.next;
    set.next = (set.next + 1) % kWays;
  }
  Slot& slot = set.ways[way];
  set.hashes[way] = key.hash();
  std::memcpy(slot.key.data(), key.data(), key.size());
  slot.size = key.size();
  slot.node = node;
}

thread_local std::size_t t_fresh_parts = 0;

}  // namespace platform::waveforms::detail

namespace platform::waveforms {

FreshPartsScope::FreshPartsScope(std::size_t count) : outer_(detail::t_fresh_parts) { detail::t_fresh_parts = count; }

FreshPartsScope::~FreshPartsScope() { detail::t_fresh_parts = outer_; }

}  // namespace platform::waveforms
