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

// The entries to remove from a mapping that takes `total` bytes: the
// deepest entries, at any depth, that take a sixteenth of it or more, as
// (dotted key, bytes), largest first. `prefix` goes before every key.
std::vector<std::pair<std::string, std::size_t>> largest(const base::Dict& d, std::size_t total,
                                                         const std::string& prefix = {});
// "more than the R bytes that CARRIER can carry of it (RAZUD_MAX_ANSWER_BYTES,
// LIMIT bytes, less OTHERS for FOR_WHAT)": how a refusal states the room
// that an answer of at most `limit` bytes leaves.
std::string beyond_room(std::string_view carrier, std::size_t limit, std::size_t others, std::string_view for_what);

// "'a.b' (N bytes), 'c' (M bytes)", at most five of them ("..., and K more").
std::string list_largest(const std::vector<std::pair<std::string, std::size_t>>& keys);

}  // namespace platform::razud::tree_size
