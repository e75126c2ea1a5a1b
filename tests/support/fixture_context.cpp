/*
 * Answers dotted-key queries on a configuration tree through a flat open-addressing index, and
 * records queries and injected failures for tests. reindex walks the tree depth first with index,
 * packs every dotted key into one string and fills a power-of-two slot table. find hashes the key
 * and probes linearly. query takes the mutex, counts the query and logs it if asked, runs any
 * failure rule, then returns a copy of the node. set and remove edit the tree and rebuild the
 * index under the same lock.
 */
#include "support/fixture_context.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace test_support {

namespace {

// Splits at every dot and keeps empty parts: "a..b" gives a, an empty part and b, and "" gives one
// empty part.
std::vector<std::string_view> split(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

base::Value load_json(const std::string& path) {
  std::ifstream in(path);
  // An unopenable file throws FileNotFoundError; errors in parsing come from the JSON parser.
  if (!in) throw base::FileNotFoundError("cannot open fixture " + path);
  std::stringstream text;
  text << in.rdbuf();
  return base::from_ojson(base::ojson::parse(text.str()));
}

base::Value load_fixture(const std::string& relative_path) {
  // Fixture paths are relative to the tests directory of the source tree.
  return load_json(std::string(KORVENDAL_SOURCE_DIR) + "/tests/" + relative_path);
}

FixtureContext::FixtureContext(base::Value tree, bool record_keys) : tree_(std::move(tree)), record_(record_keys) {
  reindex();
}

namespace {

// A hash of the key read eight bytes at a time: the builders ask for
// hundreds of keys per circuit, and a byte-wise hash would be most of the
// lookup.
std::uint64_t key_hash(std::string_view s) {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t h = n * kMul;
  auto mix = [&h](std::uint64_t w) {
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  };
  // Hashes whole eight-byte words first. A 4- to 7-byte tail is read as two overlapping four-byte
  // words; for 6 bytes these are bytes 0–3 and 2–5. A 1- to 3-byte tail mixes its first, middle
  // and last bytes.
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    mix(w);
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    mix((std::uint64_t{a} << 32) | b);
  } else if (n > 0) {
    const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    mix((byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1));
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 32);
}

// Whether n bytes at a and b are the same, compared a word at a time.
bool same_text(const char* a, const char* b, std::size_t n) {
  // Compares in eight-byte words, then byte by byte for the rest.
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (; n > 0; ++a, ++b, --n)
    if (*a != *b) return false;
  return true;
}

// The stored value, numbers copied without visiting every kind a value can
// have: most of what the builders ask for is a number.
base::Value copy_of(const base::Value& v) {
  // Copies a double or an integer directly; any other kind is copied as a whole value.
  if (const double* d = std::get_if<double>(&v.storage())) return base::Value(*d);
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v.storage())) return base::Value(*i);
  return v;
}

}  // namespace

void FixtureContext::reindex() {
  std::vector<std::pair<std::string, const base::Value*>> entries;
  std::string prefix;
  index(tree_, prefix, entries);
  // The table size is the smallest power of two, at least 16, that is at least twice the entry
  // count. So at most half the slots fill, and every probe reaches an empty slot. Example: 20
  // entries give 64.
  std::size_t size = 16;
  while (size < 2 * entries.size()) size *= 2;
  slots_.assign(size, Slot{});
  entries_.clear();
  entries_.reserve(entries.size());
  keys_.clear();
  for (const auto& [key, node] : entries) {
    const std::uint64_t h = key_hash(key);
    // Each entry records where its key starts and how long it is in keys_, with a pointer to its
    // node inside tree_.
    entries_.push_back(Entry{static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(key.size()), node});
    keys_ += key;
    std::size_t i = h & (size - 1);
    while (slots_[i].entry != 0) i = (i + 1) & (size - 1);
    // entry holds the 1-based position, so 0 marks an empty slot. tag keeps the hash's upper 32
    // bits, which rules out most mismatches without comparing text.
    slots_[i] = Slot{static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(entries_.size())};
  }
}

void FixtureContext::index(const base::Value& node, std::string& prefix,
                           std::vector<std::pair<std::string, const base::Value*>>& out) {
  // Adds one entry per text key at every depth, dictionaries included: {"a": {"b": 1}} yields "a"
  // and "a.b". prefix grows and is cut back in place.
  if (!node.is_dict()) return;
  for (const auto& [key, value] : node.as_dict()) {
    if (!key.is_text()) continue;
    const auto size = prefix.size();
    if (size) prefix += '.';
    prefix += key.as_text();
    out.emplace_back(prefix, &value);
    index(value, prefix, out);
    prefix.resize(size);
  }
}

const base::Value* FixtureContext::find(std::string_view key) const {
  const std::uint64_t h = key_hash(key);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  const std::size_t mask = slots_.size() - 1;
  // Linear probing stops at the first empty slot; a matching tag is confirmed by comparing length
  // and text.
  for (std::size_t i = h & mask; slots_[i].entry != 0; i = (i + 1) & mask) {
    if (slots_[i].tag != tag) continue;
    const Entry& e = entries_[slots_[i].entry - 1];
    if (e.key_size == key.size() && same_text(keys_.data() + e.key_begin, key.data(), key.size())) return e.node;
  }
  return nullptr;
}

FixtureContext::FixtureContext(const FixtureContext& other)
    : base::Context(other), record_(other.record_.load()) {
  // Copies the tree under the other context's lock, then builds a new index, because the index
  // holds pointers into its own tree_.
  std::lock_guard lock(other.mutex_);
  tree_ = other.tree_;
  reindex();
}

base::Value FixtureContext::query(std::string_view key) const {
  std::unique_lock lock(mutex_);
  // Counted under the lock, so a plain store does (query_count reads it
  // without the lock).
  total_.store(total_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (record_) log_.emplace_back(key);
  if (!failures_.empty())
    if (auto it = failures_.find(key); it != failures_.end()) {
      auto fail = it->second;
      // Unlocks before the rule runs, so the rule runs without the lock held; a rule that returns
      // normally is reported as a RuntimeError.
      lock.unlock();
      fail();
      throw base::RuntimeError("fixture failure rule for " + base::repr_text(key) + " did not throw");
    }
  const base::Value* node = find(key);
  // A missing key throws KeyError with the key shown as repr text.
  if (node == nullptr) throw base::KeyError(base::repr_text(key));
  return copy_of(*node);
}

std::size_t FixtureContext::query_count(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // Counts only logged queries, so the result is 0 while recording is off.
  return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), key));
}

std::vector<std::string> FixtureContext::queried_keys() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void FixtureContext::reset_counts() {
  std::lock_guard lock(mutex_);
  log_.clear();
  total_ = 0;
}

void FixtureContext::fail_on(std::string key, std::function<void()> fail) {
  std::lock_guard lock(mutex_);
  failures_[std::move(key)] = std::move(fail);
}

void FixtureContext::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void FixtureContext::set(std::string_view key, base::Value value) {
  std::lock_guard lock(mutex_);
  const auto parts = split(key);
  base::Value* node = &tree_;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // Each missing or none intermediate becomes an empty dictionary; setting "a.b.c" on an empty
    // tree creates a and a.b.
    base::Value& next = node->as_dict()[base::Value(parts[i])];
    if (next.is_none()) next = base::Value(base::Dict{});
    node = &next;
  }
  node->as_dict().set(base::Value(parts.back()), std::move(value));
  // Rebuilt after every change, since both the keys and the node pointers may have changed.
  reindex();
}

void FixtureContext::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto parts = split(key);
  base::Value* node = &tree_;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    node = node->is_dict() ? node->as_dict().find(base::Value(parts[i])) : nullptr;
    // A missing or non-dictionary step returns without rebuilding the index, because the tree is
    // unchanged.
    if (node == nullptr) return;
  }
  if (node->is_dict()) node->as_dict().erase(base::Value(parts.back()));
  reindex();
}

}  // namespace test_support
