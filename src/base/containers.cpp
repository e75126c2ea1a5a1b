// Dict, Set and Array: the containers of Value, and the hash index that
// large dicts and sets keep.
#include <cstring>

#include "base/errors.hpp"
#include "base/value.hpp"

namespace base {

namespace {

// Up to this many entries a dict or set is searched linearly.
constexpr std::size_t kLinearLimit = 8;

}  // namespace

namespace detail {

// Capacity is the smallest power of two that is at least 16 and at least twice count, keeping the
// load at or below one half. For example, count 9 needs 18, so the capacity is 32. The power of
// two lets `& mask` stand for modulo; slots start empty (pos1 0).
void OrderIndex::allocate(std::size_t count) {
  std::size_t cap = 16;
  while (cap < count * 2) cap <<= 1;
  slots_ = std::make_unique<std::vector<Slot>>(cap, Slot{0, 0});
}

// Linear probing from hash & mask. pos1 stores pos + 1 so that 0 marks an empty slot, and the hash
// bits are kept so growth can re-place slots without the entries. The loop ends because the table
// is never more than half full.
void OrderIndex::place(std::size_t hash, std::size_t pos) {
  std::vector<Slot>& slots = *slots_;
  const std::size_t mask = slots.size() - 1;
  std::size_t s = hash & mask;
  while (slots[s].pos1 != 0) s = (s + 1) & mask;
  slots[s] = Slot{static_cast<std::uint32_t>(pos + 1), static_cast<std::uint32_t>(hash)};
}

// Growth happens when pos + 1 entries would pass half the slots. For example, with 16 slots, pos 8
// gives 18 > 16, and allocate(9) yields 32 slots.
void OrderIndex::insert(std::size_t hash, std::size_t pos) {
  if ((pos + 1) * 2 > slots_->size()) {
    // Grow: re-place the kept slots by their stored hash bits.
    std::unique_ptr<std::vector<Slot>> old = std::move(slots_);
    allocate(pos + 1);
    for (const Slot& slot : *old)
      if (slot.pos1 != 0) place(slot.hash, slot.pos1 - 1);
  }
  place(hash, pos);
}

// count_after is the entry count after removal. When the removed position was the last, no other
// position changes. Otherwise every later position drops by one, so the index is rebuilt from the
// old slots, sized for count_after.
void OrderIndex::erase(std::size_t hash, std::size_t pos, std::size_t count_after) {
  if (pos == count_after) {
    // No other position moves: its slot is emptied, and the slots after it
    // in its run that may no longer be reached from where they hash move
    // back into the gap (deletion in linear probing, with no tombstones).
    std::vector<Slot>& slots = *slots_;
    const std::size_t mask = slots.size() - 1;
    std::size_t gap = hash & mask;
    while (slots[gap].pos1 != pos + 1) gap = (gap + 1) & mask;
    slots[gap] = Slot{0, 0};
    for (std::size_t j = (gap + 1) & mask; slots[j].pos1 != 0; j = (j + 1) & mask) {
      // Where the slot at j hashes: it stays when that lies after the gap
      // and not after j, going round.
      const std::size_t home = slots[j].hash & mask;
      // Example with mask 15: gap 3, j 5, home 4 gives 3 < 4 <= 5, so the slot stays; with home 2
      // it moves into the gap. Going round with gap 14 and j 1: home 15 stays, home 10 moves.
      const bool stays = gap < j ? (gap < home && home <= j) : (gap < home || home <= j);
      if (stays) continue;
      slots[gap] = slots[j];
      slots[j] = Slot{0, 0};
      gap = j;
    }
    return;
  }
  std::unique_ptr<std::vector<Slot>> old = std::move(slots_);
  allocate(count_after);
  for (const Slot& slot : *old) {
    if (slot.pos1 == 0 || slot.pos1 - 1 == pos) continue;
    const std::size_t p = slot.pos1 - 1;
    place(slot.hash, p > pos ? p - 1 : p);
  }
}

}  // namespace detail

// ---------------------------------------------------------------- Dict

Dict::Dict() = default;
// Through set, a repeated key keeps its first position and takes the later value.
Dict::Dict(std::initializer_list<Entry> entries) {
  for (const auto& [k, v] : entries) set(k, v);
}
Dict::Dict(const Dict&) = default;
Dict::Dict(Dict&&) noexcept = default;
Dict& Dict::operator=(const Dict&) = default;
Dict& Dict::operator=(Dict&&) noexcept = default;
Dict::~Dict() = default;

// Up to kLinearLimit entries the hash goes unused and keys are compared with ==. With the index,
// the predicate confirms equality among slots that share hash bits.
std::ptrdiff_t Dict::index_of(const Value& key, std::size_t hash) const {
  if (!index_.active()) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].first == key) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
  return index_.find(hash, [&](std::size_t pos) { return entries_[pos].first == key; });
}

const Value* Dict::find(const Value& key) const {
  const std::size_t h = key.hash();  // also rejects unhashable keys
  const auto i = index_of(key, h);
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}

Value* Dict::find(const Value& key) {
  return const_cast<Value*>(static_cast<const Dict*>(this)->find(key));
}

// Matches text keys without building a Value; keys of any other kind never match.
const Value* Dict::find_text(std::string_view key) const {
  // Keys are short names: a plain loop beats a call of memcmp.
  const auto same = [&](const Value& k) {
    const std::string* s = std::get_if<std::string>(&k.storage());
    if (!s || s->size() != key.size()) return false;
    const char* a = s->data();
    for (std::size_t i = 0; i < key.size(); ++i)
      if (a[i] != key[i]) return false;
    return true;
  };
  if (!index_.active()) {
    for (const Entry& e : entries_)
      if (same(e.first)) return &e.second;
    return nullptr;
  }
  // A text Value hashes as its characters do (Value::hash).
  const auto i = index_.find(std::hash<std::string_view>{}(key),
                             [&](std::size_t pos) { return same(entries_[pos].first); });
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}

Value* Dict::find_text(std::string_view key) {
  return const_cast<Value*>(static_cast<const Dict*>(this)->find_text(key));
}

const Value& Dict::at(const Value& key) const {
  const Value* v = find(key);
  if (!v) throw KeyError(key.repr());
  return *v;
}

Value& Dict::at(const Value& key) {
  Value* v = find(key);
  if (!v) throw KeyError(key.repr());
  return *v;
}

// An existing key keeps its position and only its value changes. A new key is appended. The index
// is built from all entries once the ninth arrives and updated by insert after that.
void Dict::set(Value key, Value value) {
  const std::size_t h = key.hash();
  const auto i = index_of(key, h);
  if (i >= 0) {
    entries_[static_cast<std::size_t>(i)].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  if (index_.active()) {
    index_.insert(h, entries_.size() - 1);
  } else if (entries_.size() > kLinearLimit) {
    index_.build(entries_.size(), [&](std::size_t pos) { return entries_[pos].first.hash(); });
  }
}

// The index hash is taken straight from the characters, which must agree with Value::hash of a
// text for the index to find what set inserts.
void Dict::set_text(std::string_view key, Value value) {
  if (Value* v = find_text(key)) {
    *v = std::move(value);
    return;
  }
  entries_.emplace_back(Value(key), std::move(value));
  if (index_.active()) {
    index_.insert(std::hash<std::string_view>{}(key), entries_.size() - 1);  // as Value::hash of a text
  } else if (entries_.size() > kLinearLimit) {
    index_.build(entries_.size(), [&](std::size_t pos) { return entries_[pos].first.hash(); });
  }
}

// A missing key is appended with a default-made Value. The returned reference lasts until a later
// insertion may reallocate entries_.
Value& Dict::operator[](const Value& key) {
  const std::size_t h = key.hash();
  const auto i = index_of(key, h);
  if (i >= 0) return entries_[static_cast<std::size_t>(i)].second;
  set(key, Value());
  return entries_.back().second;
}

// vector::erase shifts later entries down, keeping insertion order. At kLinearLimit or fewer
// entries the index is dropped and lookups go back to scanning.
bool Dict::erase(const Value& key) {
  const std::size_t h = key.hash();
  const auto i = index_of(key, h);
  if (i < 0) return false;
  entries_.erase(entries_.begin() + i);
  if (entries_.size() <= kLinearLimit) {
    index_.clear();
  } else if (index_.active()) {
    index_.erase(h, static_cast<std::size_t>(i), entries_.size());
  }
  return true;
}

void Dict::clear() {
  entries_.clear();
  index_.clear();
}

// Reserves only the entries; the index still grows by doubling.
void Dict::reserve(std::size_t n) { entries_.reserve(n); }

// ---------------------------------------------------------------- Set

Set::Set(std::initializer_list<Value> items) {
  for (const auto& v : items) add(v);
}

// Duplicates are dropped, keeping the first. frozen_ is set only after the adds.
Set Set::frozen_of(std::vector<Value> items) {
  Set s;
  for (auto& v : items) s.add(std::move(v));
  s.frozen_ = true;
  return s;
}

std::ptrdiff_t Set::index_of(const Value& v, std::size_t hash) const {
  if (!index_.active()) {
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i] == v) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
  return index_.find(hash, [&](std::size_t pos) { return items_[pos] == v; });
}

bool Set::contains(const Value& v) const { return index_of(v, v.hash()) >= 0; }

// A value already present is left in place, and false is returned.
bool Set::add(Value v) {
  const std::size_t h = v.hash();
  if (index_of(v, h) >= 0) return false;
  items_.push_back(std::move(v));
  if (index_.active()) {
    index_.insert(h, items_.size() - 1);
  } else if (items_.size() > kLinearLimit) {
    index_.build(items_.size(), [&](std::size_t pos) { return items_[pos].hash(); });
  }
  return true;
}

// Same order-keeping removal and index rule as Dict::erase.
bool Set::erase(const Value& v) {
  const std::size_t h = v.hash();
  const auto i = index_of(v, h);
  if (i < 0) return false;
  items_.erase(items_.begin() + i);
  if (items_.size() <= kLinearLimit) {
    index_.clear();
  } else if (index_.active()) {
    index_.erase(h, static_cast<std::size_t>(i), items_.size());
  }
  return true;
}

// ---------------------------------------------------------------- Array

namespace {
// The shape's product must equal the element count. For example, shape {2, 3} needs 6 elements,
// and an empty shape has product 1, so it needs exactly one.
template <class T>
Array make_array(std::vector<T> v, std::vector<std::size_t> shape) {
  const std::optional<std::size_t> count = Array::element_count(shape);
  if (!count) throw ValueError("array shape is too large: its element count overflows");
  const std::size_t n = *count;
  if (n != v.size()) {
    throw ValueError("cannot reshape array of size " + std::to_string(v.size()) +
                     " into the given shape");
  }
  Array a;
  a.shape = std::move(shape);
  a.data = std::move(v);
  return a;
}
}  // namespace

// Without a shape the array is one-dimensional, with its own length as the only axis.
Array Array::real(std::vector<double> v) {
  auto n = v.size();
  return make_array(std::move(v), {n});
}
Array Array::real(std::vector<double> v, std::vector<std::size_t> shape) {
  return make_array(std::move(v), std::move(shape));
}
Array Array::complex(std::vector<std::complex<double>> v) {
  auto n = v.size();
  return make_array(std::move(v), {n});
}
Array Array::complex(std::vector<std::complex<double>> v, std::vector<std::size_t> shape) {
  return make_array(std::move(v), std::move(shape));
}
Array Array::integer(std::vector<std::int64_t> v) {
  auto n = v.size();
  return make_array(std::move(v), {n});
}
Array Array::integer(std::vector<std::int64_t> v, std::vector<std::size_t> shape) {
  return make_array(std::move(v), std::move(shape));
}

std::size_t Array::size() const {
  return std::visit([](const auto& v) { return v.size(); }, data);
}

// vector::at throws std::out_of_range for an index past the end.
Value Array::element(std::size_t i) const {
  switch (dtype()) {
    case Dtype::Real: return Value(reals().at(i));
    case Dtype::Complex: return Value(complexes().at(i));
    case Dtype::Int: return Value(ints().at(i));
  }
  return Value();
}

// An empty shape gives 1 and any zero axis gives 0. A product that wraps around size_t gives
// nothing.
std::optional<std::size_t> Array::element_count(const std::vector<std::size_t>& shape) {
  std::size_t n = 1;
  for (auto d : shape) {
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  }
  return n;
}

Value Array::to_list() const {
  // An empty shape is a scalar: its one element, or a default-made Value when there is none.
  if (shape.empty()) return size() ? element(0) : Value();
  // An array without elements is one empty list, whatever its leading axes
  // (a shape such as (20000000, 0) must not become millions of lists).
  if (size() == 0) return Value(List{});
  // Build nested lists dimension by dimension, innermost first.
  std::vector<Value> level;
  level.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) level.push_back(element(i));
  // Example: shape {2, 3} with 6 elements. At d = 1 (width 3), the elements become 2 lists of 3;
  // at d = 0 (width 2), those become one list of 2 lists. No width is 0 here, because size() > 0
  // rules out a zero axis.
  for (std::size_t d = shape.size(); d-- > 0;) {
    const std::size_t width = shape[d];
    std::vector<Value> next;
    next.reserve(level.size() / width);
    for (std::size_t i = 0; i < level.size(); i += width)
      next.emplace_back(List(level.begin() + static_cast<std::ptrdiff_t>(i),
                             level.begin() + static_cast<std::ptrdiff_t>(i + width)));
    level = std::move(next);
  }
  // Since the shape's product equals size(), the last pass leaves exactly one list.
  return level.empty() ? Value(List{}) : level.front();
}

// The variant comparison makes arrays of different element kinds unequal even when their numbers
// match.
bool Array::operator==(const Array& o) const { return shape == o.shape && data == o.data; }

}  // namespace base
