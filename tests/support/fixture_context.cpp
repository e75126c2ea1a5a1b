#include "support/fixture_context.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace test_support {

namespace {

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
  if (!in) throw base::FileNotFoundError("cannot open fixture " + path);
  std::stringstream text;
  text << in.rdbuf();
  return base::from_ojson(base::ojson::parse(text.str()));
}

base::Value load_fixture(const std::string& relative_path) {
  return load_json(std::string(KORVENDAL_SOURCE_DIR) + "/tests/" + relative_path);
}

FixtureContext::FixtureContext(base::Value tree, bool record_keys) : tree_(std::move(tree)), record_(record_keys) {
  reindex();
}

namespace {

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

}  // namespace

void FixtureContext::reindex() {
  std::vector<std::pair<std::string, const base::Value*>> entries;
  std::string prefix;
  index(tree_, prefix, entries);
  std::size_t size = 16;
  while (size < 4 * entries.size()) size *= 2;
  slots_.assign(size, Slot{});
  keys_.clear();
  for (const auto& [key, node] : entries) {
    Slot slot{fnv1a(key), static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(key.size()), node};
    keys_ += key;
    std::size_t i = slot.hash & (size - 1);
    while (slots_[i].node != nullptr) i = (i + 1) & (size - 1);
    slots_[i] = slot;
  }
}

void FixtureContext::index(const base::Value& node, std::string& prefix,
                           std::vector<std::pair<std::string, const base::Value*>>& out) {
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
  const std::uint64_t h = fnv1a(key);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask; slots_[i].node != nullptr; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == h && s.key_size == key.size() && keys_.compare(s.key_begin, s.key_size, key) == 0) return s.node;
  }
  return nullptr;
}

FixtureContext::FixtureContext(const FixtureContext& other)
    : base::Context(other), record_(other.record_.load()) {
  std::lock_guard lock(other.mutex_);
  tree_ = other.tree_;
  reindex();
}

base::Value FixtureContext::query(std::string_view key) const {
  ++total_;
  std::unique_lock lock(mutex_);
  if (record_) log_.emplace_back(key);
  if (!failures_.empty())
    if (auto it = failures_.find(key); it != failures_.end()) {
      auto fail = it->second;
      lock.unlock();
      fail();
      throw base::RuntimeError("fixture failure rule for " + base::repr_text(key) + " did not throw");
    }
  const base::Value* node = find(key);
  if (node == nullptr) throw base::KeyError(base::repr_text(key));
  return *node;
}

std::size_t FixtureContext::query_count(std::string_view key) const {
  std::lock_guard lock(mutex_);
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
    base::Value& next = node->as_dict()[base::Value(parts[i])];
    if (next.is_none()) next = base::Value(base::Dict{});
    node = &next;
  }
  node->as_dict().set(base::Value(parts.back()), std::move(value));
  reindex();
}

void FixtureContext::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto parts = split(key);
  base::Value* node = &tree_;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    node = node->is_dict() ? node->as_dict().find(base::Value(parts[i])) : nullptr;
    if (node == nullptr) return;
  }
  if (node->is_dict()) node->as_dict().erase(base::Value(parts.back()));
  reindex();
}

}  // namespace test_support
