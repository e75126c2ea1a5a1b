/*
 * Works out, on the tree as it stands before a task's settings are written, what each key held and
 * which mapping its write made, and later undoes those writes on the tree as it stands then. of()
 * never changes the tree: held_after and present_after replay the earlier pairs by looking back to
 * the latest one at, above or below the key, and fall back to the tree. put_back sends its
 * changes, latest first, to a callback that must apply each before the next lookup.
 */
#include "platform/razud/put_back.hpp"

#include <string_view>

#include "base/dotted.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud::put_back {

namespace {

using base::Value;
namespace dotted = base::dotted;

const std::string& key_of(const Value& pair) { return pair.items()[0].as_text(); }
const Value& value_of(const Value& pair) { return pair.items()[1]; }

// What follows "of." in `key` ("" for `of` itself), when `key` is `of` or
// lies below it.
std::optional<std::string_view> below(std::string_view key, std::string_view of) {
  if (key == of) return std::string_view();
  // The dot check keeps "ab" from counting as below "a"; "a.b.c" below "a" gives "b.c".
  if (key.size() > of.size() && key.starts_with(of) && key[of.size()] == '.') return key.substr(of.size() + 1);
  return std::nullopt;
}

const Value* inside(const Value& v, std::string_view rest) {
  if (rest.empty()) return &v;
  return v.is_dict() ? dotted::find(v.as_dict(), rest) : nullptr;
}

// What `key` holds once the first `n` pairs are written over `tree`. The
// latest pair written at or above `key` gives it; one written below it
// writes into what it held then.
std::optional<Value> held_after(const base::Dict& tree, const base::List& pairs, std::size_t n, std::string_view key) {
  // Example: tree {a:{x:1}}, pairs [("a.y",2)], key "a" after one pair: pair 0 lies below, the
  // recursion gives {x:1} from the tree and y is set, giving {x:1,y:2}; a value there that is no
  // mapping is first replaced by an empty one.
  for (std::size_t j = n; j-- > 0;) {
    const std::string& k = key_of(pairs[j]);
    if (const auto rest = below(key, k)) {
      const Value* v = inside(value_of(pairs[j]), *rest);
      return v ? std::optional<Value>(*v) : std::nullopt;
    }
    if (const auto rest = below(k, key)) {
      std::optional<Value> then = held_after(tree, pairs, j, key);
      if (!then || !then->is_dict()) then = Value(base::Dict{});
      dotted::set(then->as_dict(), *rest, value_of(pairs[j]));
      return then;
    }
  }
  const Value* v = dotted::find(tree, key);
  return v ? std::optional<Value>(*v) : std::nullopt;
}

// The same question for whether `key` holds anything, without a copy.
bool present_after(const base::Dict& tree, const base::List& pairs, std::size_t n, std::string_view key) {
  for (std::size_t j = n; j-- > 0;) {
    const std::string& k = key_of(pairs[j]);
    if (const auto rest = below(key, k)) return inside(value_of(pairs[j]), *rest) != nullptr;
    // A write below the key always leaves a mapping at the key.
    if (below(k, key)) return true;
  }
  return dotted::find(tree, key) != nullptr;
}

// True for a mapping that is empty or holds only such mappings; any other value counts as
// something.
bool holds_nothing(const Value& v) {
  if (!v.is_dict()) return false;
  for (const auto& [k, e] : v.as_dict()) {
    if (!holds_nothing(e)) return false;
  }
  return true;
}

Value update(const std::string& key, Value value) {
  return base::dict({{"op", "update"}, {"key", key}, {"value", std::move(value)}});
}

Value erase(const std::string& key) { return base::dict({{"op", "delete"}, {"key", key}}); }

}  // namespace

Steps of(const base::Dict& tree, const base::List& pairs) {
  for (const auto& p : pairs) {
    if (!p.items()[0].is_text() || dotted::whole_tree(key_of(p))) return {};
  }
  Steps steps;
  steps.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string& key = key_of(pairs[i]);
    Step s{key, value_of(pairs[i]), held_after(tree, pairs, i, key), {}};
    if (!s.before) {
      // Finds the shortest prefix that held nothing: for "a.b.c" with "a" present and "a.b"
      // absent, dot goes to 1 and then 3, and made is "a.b"; when every parent is present the
      // search reaches npos and made is the key.
      for (std::size_t dot = 0;; ++dot) {
        dot = key.find('.', dot);
        const std::string_view path = std::string_view(key).substr(0, dot);
        if (dot == std::string::npos || !present_after(tree, pairs, i, path)) {
          s.made = std::string(path);
          break;
        }
      }
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

void put_back(const base::Dict& tree, const Steps& steps, const std::function<void(Value)>& change) {
  for (auto s = steps.rbegin(); s != steps.rend(); ++s) {
    const Value* now = dotted::find(tree, s->key);
    // Compared by wire encoding, so a later write by another client, or a value of another kind,
    // leaves the key as it is.
    if (!now || wire::encode(*now) != wire::encode(s->written)) continue;
    if (s->before) {
      change(update(s->key, *s->before));
      continue;
    }
    change(erase(s->key));
    if (s->made == s->key) continue;
    // Removed only when nothing but empty mappings is left in it, so keys written there since
    // stay.
    if (const Value* made = dotted::find(tree, s->made); made && holds_nothing(*made)) change(erase(s->made));
  }
}

}  // namespace platform::razud::put_back
