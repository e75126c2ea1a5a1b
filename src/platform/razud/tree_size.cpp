#include "platform/razud/tree_size.hpp"

#include <algorithm>

#include "base/dotted.hpp"
#include "base/text.hpp"
#include "platform/razud/stored.hpp"

namespace platform::razud::tree_size {

using base::Value;

namespace {

constexpr std::string_view kTag = "$t";
// {"k":v} against {"$t":"dict","v":[["k",v]]}: the braces of each form,
// and what an entry adds beside its key and value (':' or '[', ',' and ']').
constexpr std::int64_t kPlainBraces = 2;
constexpr std::int64_t kTaggedBraces = 20;
constexpr std::int64_t kPlainEntry = 1;
constexpr std::int64_t kTaggedEntry = 3;

bool tagged(const base::Dict& d) { return d.find_text(kTag) != nullptr; }

std::int64_t entry(std::string_view name, std::size_t bytes, bool is_tagged) {
  return static_cast<std::int64_t>(wire::encoded_text_size(name) + bytes) + (is_tagged ? kTaggedEntry : kPlainEntry);
}

// The size of a mapping that holds one entry.
std::size_t single(std::string_view name, std::size_t bytes) {
  const bool t = name == kTag;
  return static_cast<std::size_t>((t ? kTaggedBraces : kPlainBraces) + entry(name, bytes, t));
}

// The mapping that holds the last part of a key of `parts`, when every
// mapping on its way is there; else the deepest there and, in `missing`,
// the first part that is not.
const base::Dict* deepest(const base::Dict& root, const std::vector<std::string_view>& parts, std::size_t& missing) {
  const base::Dict* d = &root;
  for (missing = 0; missing + 1 < parts.size(); ++missing) {
    const Value* v = d->find_text(parts[missing]);
    if (!v || !v->is_dict()) return d;
    d = &v->as_dict();
  }
  return d;
}

// A key's parts, the first of them whose mapping is not there and the
// deepest mapping that is (as deepest() says); no mapping for an empty key.
struct Walk {
  std::vector<std::string_view> parts;
  std::size_t missing = 0;
  const base::Dict* d = nullptr;
};

Walk walk(const base::Dict& root, std::string_view key) {
  Walk w{base::dotted::split(key)};
  if (!w.parts.empty()) w.d = deepest(root, w.parts, w.missing);
  return w;
}

}  // namespace

std::int64_t of_entry_set(const base::Dict& d, std::string_view name, std::size_t bytes) {
  if (const Value* old = d.find_text(name)) {
    return static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(wire::encoded_size(*old));
  }
  const bool was = tagged(d);
  const bool will = was || name == kTag;
  const auto n = static_cast<std::int64_t>(d.size());
  std::int64_t delta = entry(name, bytes, will) + (n > 0 ? 1 : 0);
  // The key "$t" turns a plain mapping into the tagged form.
  if (will && !was) delta += kTaggedBraces - kPlainBraces + n * (kTaggedEntry - kPlainEntry);
  return delta;
}

std::int64_t of_entry_erase(const base::Dict& d, std::string_view name) {
  const Value* old = d.find_text(name);
  if (!old) return 0;
  const bool was = tagged(d);
  const auto n = static_cast<std::int64_t>(d.size());
  std::int64_t delta = -(entry(name, wire::encoded_size(*old), was) + (n > 1 ? 1 : 0));
  if (name == kTag) delta -= kTaggedBraces - kPlainBraces + (n - 1) * (kTaggedEntry - kPlainEntry);
  return delta;
}

namespace {

std::int64_t of_set_at(const Walk& w, std::size_t bytes) {
  if (!w.d) return 0;
  // The mappings that the write makes, innermost first.
  for (std::size_t j = w.parts.size() - 1; j > w.missing; --j) bytes = single(w.parts[j], bytes);
  return of_entry_set(*w.d, w.parts[w.missing], bytes);
}

std::int64_t entries_of_set_at(const Walk& w, std::size_t value_entries) {
  if (!w.d) return 0;
  // Each mapping that the write makes holds one entry.
  value_entries += w.parts.size() - 1 - w.missing;
  return entries_of_entry_set(*w.d, w.parts[w.missing], value_entries);
}

std::size_t nesting_of_set_at(const base::Dict& root, const Walk& w, std::size_t value_nesting) {
  if (!w.d) return 0;
  std::size_t above = 0;
  const base::Dict* on_way = &root;
  for (std::size_t i = 0; i < w.missing; ++i) {
    above += tagged(*on_way) ? 3 : 1;
    on_way = &on_way->find_text(w.parts[i])->as_dict();
  }
  // The mappings that the write makes, innermost first, each holding the
  // next part.
  for (std::size_t j = w.parts.size() - 1; j > w.missing; --j) value_nesting += w.parts[j] == kTag ? 3 : 1;
  return above + nesting_of_entry_set(*w.d, w.parts[w.missing], value_nesting);
}

}  // namespace

std::int64_t of_set(const base::Dict& root, std::string_view key, std::size_t bytes) {
  return of_set_at(walk(root, key), bytes);
}

SetChange of_set_all(const base::Dict& root, std::string_view key, std::size_t bytes, std::size_t value_entries,
                     std::size_t value_nesting) {
  // One walk down the key's mappings: each is looked into once, for the
  // next part and for the tagged form.
  const std::vector<std::string_view> parts = base::dotted::split(key);
  if (parts.empty()) return {};
  const base::Dict* d = &root;
  std::size_t missing = 0;
  std::size_t above = 0;
  bool was = tagged(root);
  for (; missing + 1 < parts.size(); ++missing) {
    const Value* v = d->find_text(parts[missing]);
    if (!v || !v->is_dict()) break;
    above += was ? 3 : 1;
    d = &v->as_dict();
    was = tagged(*d);
  }
  const std::string_view name = parts[missing];
  // The mappings that the write makes, innermost first, each holding the
  // next part.
  for (std::size_t j = parts.size() - 1; j > missing; --j) {
    bytes = single(parts[j], bytes);
    value_nesting += parts[j] == kTag ? 3 : 1;
  }
  value_entries += parts.size() - 1 - missing;
  SetChange out;
  const bool will = was || name == kTag;
  if (const Value* old = d->find_text(name)) {
    out.bytes = static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(wire::encoded_size(*old));
    out.entries = static_cast<std::int64_t>(value_entries) - static_cast<std::int64_t>(wire::entries(*old));
  } else {
    const auto n = static_cast<std::int64_t>(d->size());
    out.bytes = entry(name, bytes, will) + (n > 0 ? 1 : 0);
    // The key "$t" turns a plain mapping into the tagged form.
    if (will && !was) out.bytes += kTaggedBraces - kPlainBraces + n * (kTaggedEntry - kPlainEntry);
    out.entries = static_cast<std::int64_t>(value_entries) + 1;
  }
  // {"k":v}, or {"$t":"dict","v":[["k",v],...]}
  std::size_t nesting = (will ? 3 : 1) + value_nesting;
  if (will && !was) nesting = std::max(nesting, wire::nesting(*d) + 2);
  out.nesting = above + nesting;
  return out;
}

std::int64_t of_erase(const base::Dict& root, std::string_view key) {
  const auto [parts, missing, d] = walk(root, key);
  if (!d) return 0;
  if (missing + 1 != parts.size()) return 0;
  return of_entry_erase(*d, parts.back());
}

std::int64_t entries_of_entry_set(const base::Dict& d, std::string_view name, std::size_t value_entries) {
  const Value* old = d.find_text(name);
  return static_cast<std::int64_t>(value_entries) - (old ? static_cast<std::int64_t>(wire::entries(*old)) : -1);
}

std::int64_t entries_of_set(const base::Dict& root, std::string_view key, std::size_t value_entries) {
  return entries_of_set_at(walk(root, key), value_entries);
}

std::int64_t entries_of_erase(const base::Dict& root, std::string_view key) {
  const auto [parts, missing, d] = walk(root, key);
  if (!d || missing + 1 != parts.size()) return 0;
  const Value* old = d->find_text(parts.back());
  return old ? -1 - static_cast<std::int64_t>(wire::entries(*old)) : 0;
}

std::size_t nesting_of_entry_set(const base::Dict& d, std::string_view name, std::size_t value_nesting) {
  const bool was = tagged(d);
  const bool will = was || name == kTag;
  // {"k":v}, or {"$t":"dict","v":[["k",v],...]}
  std::size_t n = (will ? 3 : 1) + value_nesting;
  if (will && !was) n = std::max(n, wire::nesting(d) + 2);
  return n;
}

std::size_t nesting_of_set(const base::Dict& root, std::string_view key, std::size_t value_nesting) {
  return nesting_of_set_at(root, walk(root, key), value_nesting);
}

namespace {

// The size of `v` (of an entry that holds it, with Measure::Entries); the
// deepest entries under it of `threshold` or more go to `out`. Answers
// whether one did.
std::size_t collect(const Value& v, const std::string& key, std::size_t threshold, Measure measure,
                    std::vector<std::pair<std::string, std::size_t>>& out, bool& found) {
  found = false;
  const bool bytes = measure == Measure::Bytes;
  // (A mapping kept as its text counts the entries it holds.)
  if (!v.is_dict()) return bytes ? wire::encoded_size(v) : 1 + wire::entries(v);
  const base::Dict& d = v.as_dict();
  const bool is_tagged = tagged(d);
  std::size_t n = bytes ? static_cast<std::size_t>((is_tagged ? kTaggedBraces : kPlainBraces)) +
                              (d.empty() ? 0 : d.size() - 1)
                        : 1;
  for (const auto& [k, e] : d) {
    const std::string name = k.is_text() ? k.as_text() : k.repr();
    const std::string child = key.empty() ? name : key + "." + name;
    bool below = false;
    const std::size_t size = collect(e, child, threshold, measure, out, below);
    if (below) {
      found = true;
    } else if (size >= threshold) {
      out.emplace_back(child, size);
      found = true;
    }
    n += bytes ? static_cast<std::size_t>(entry(name, size, is_tagged)) : size;
  }
  return n;
}

}  // namespace

std::vector<std::pair<std::string, std::size_t>> largest(const base::Dict& d, std::size_t total,
                                                         const std::string& prefix, Measure measure) {
  std::vector<std::pair<std::string, std::size_t>> out;
  const std::size_t threshold = std::max<std::size_t>(total / 16, 1);
  for (const auto& [k, e] : d) {
    const std::string name = prefix + (k.is_text() ? k.as_text() : k.repr());
    bool below = false;
    const std::size_t size = collect(e, name, threshold, measure, out, below);
    if (!below && size >= threshold) out.emplace_back(name, size);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

std::string beyond_room(std::string_view carrier, std::size_t limit, std::size_t others, std::string_view for_what) {
  const std::size_t room = limit > others ? limit - others : 0;
  return "more than the " + std::to_string(room) + " bytes that " + std::string(carrier) +
         " can carry of it (RAZUD_MAX_ANSWER_BYTES, " + std::to_string(limit) + " bytes, less " +
         std::to_string(others) + " for " + std::string(for_what) + ")";
}

std::string list_largest(const std::vector<std::pair<std::string, std::size_t>>& keys, Measure measure) {
  constexpr std::size_t kShown = 5;
  const char* unit = measure == Measure::Bytes ? " bytes)" : " entries)";
  std::string out;
  for (std::size_t i = 0; i < keys.size() && i < kShown; ++i) {
    if (i) out += ", ";
    out += base::repr_text(keys[i].first) + " (" + std::to_string(keys[i].second) + unit;
  }
  if (keys.size() > kShown) out += ", and " + std::to_string(keys.size() - kShown) + " more";
  return out;
}

}  // namespace platform::razud::tree_size
