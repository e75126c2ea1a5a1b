// What the server's mappings take in their encoded form (wire.hpp), kept up
// to date change by change without encoding them again, and what to remove
// from one that has grown too large.
//
// A mapping of the server's form (stored.hpp) has text keys only; it takes
// the tagged form when it holds the key "$t". Its size is that of its
// braces, its entries (key, value and separator) and the commas between
// them, so a change of one entry changes it by an amount worked out from
// that entry, the mapping's entry count and its form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace platform::razud::tree_size {

// The change in the size of `d` when its entry `name` comes to hold a value
// of `bytes` bytes (made when absent).
std::int64_t of_entry_set(const base::Dict& d, std::string_view name, std::size_t bytes);
// The change in the size of `d` when its entry `name` goes (present).
std::int64_t of_entry_erase(const base::Dict& d, std::string_view name);

// The same for a dot-separated key of a tree, as base::dotted::set makes
// its path (a key that check_writable accepts) and erase removes it (a key
// that is there).
std::int64_t of_set(const base::Dict& root, std::string_view key, std::size_t bytes);
std::int64_t of_erase(const base::Dict& root, std::string_view key);

// The change in the entries that the mappings of `d` hold at any depth
// (stored.hpp's entries) when its entry `name` comes to hold a value whose
// mappings hold `value_entries`; and, for a dot-separated key of a tree, as
// of_set and of_erase make their changes.
std::int64_t entries_of_entry_set(const base::Dict& d, std::string_view name, std::size_t value_entries);
std::int64_t entries_of_set(const base::Dict& root, std::string_view key, std::size_t value_entries);
std::int64_t entries_of_erase(const base::Dict& root, std::string_view key);

// How many containers the encoded form of `d` holds one inside another on
// the way to its entry `name`, once that holds a value of `value_nesting`
// (stored.hpp's nesting): `d` itself counted, and, when the key "$t" turns
// it into the tagged form, its other entries too.
std::size_t nesting_of_entry_set(const base::Dict& d, std::string_view name, std::size_t value_nesting);
// The same for a dot-separated key of a tree, the mappings on its way (and
// those that the write makes) counted.
std::size_t nesting_of_set(const base::Dict& root, std::string_view key, std::size_t value_nesting);

// What writing a value under a dot-separated key of a tree changes it by,
// the three figures above from one walk of the key's path: its bytes
// (of_set, for a value of `bytes`), the entries of its mappings
// (entries_of_set, for one whose mappings hold `value_entries`) and how deep
// it nests (nesting_of_set, for one of `value_nesting`).
struct SetChange {
  std::int64_t bytes = 0;
  std::int64_t entries = 0;
  std::size_t nesting = 0;
};
SetChange of_set_all(const base::Dict& root, std::string_view key, std::size_t bytes, std::size_t value_entries,
                     std::size_t value_nesting);

// What `largest` measures: the bytes of the encoded form, or the entries
// of mappings (stored.hpp's entries, an entry counting itself).
enum class Measure { Bytes, Entries };

// The entries to remove from a mapping that takes `total` bytes (or holds
// `total` entries): the deepest entries, at any depth, that take a
// sixteenth of it or more, as (dotted key, bytes or entries), largest
// first. `prefix` goes before every key.
std::vector<std::pair<std::string, std::size_t>> largest(const base::Dict& d, std::size_t total,
                                                         const std::string& prefix = {},
                                                         Measure measure = Measure::Bytes);
// "more than the R bytes that CARRIER can carry of it (RAZUD_MAX_ANSWER_BYTES,
// LIMIT bytes, less OTHERS for FOR_WHAT)": how a refusal states the room
// that an answer of at most `limit` bytes leaves.
std::string beyond_room(std::string_view carrier, std::size_t limit, std::size_t others, std::string_view for_what);

// "'a.b' (N bytes), 'c' (M bytes)", at most five of them ("..., and K more");
// "entries" for Measure::Entries.
std::string list_largest(const std::vector<std::pair<std::string, std::size_t>>& keys,
                         Measure measure = Measure::Bytes);

}  // namespace platform::razud::tree_size
