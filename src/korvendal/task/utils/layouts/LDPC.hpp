// The 60-qubit LDPC chip: two stacked layers of 6 rows by 5 columns, couplers
// between neighbours in a row, in a column and between the layers (128), and
// twelve feedlines of five qubits; its qubit groups for parallel experiments
// and the style of its demonstration figure.
//
// A qubit's place is the triple (column, row, layer); qubit number
// k = 30 * layer + 5 * row + column. Couplers: C0..C23 along the rows of
// layer 0, C24..C48 along its columns, C49..C72 and C73..C97 the same in
// layer 1, C98..C127 between the layers (C98 + k joins Qk and Qk+30).
// Feedline T(2r + layer) holds row r of that layer.
//
// The lookup tables are built once and never change, so every function here
// may be called from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace korvendal::layouts::LDPC {

// (column, row, layer).
using Place = std::array<std::int64_t, 3>;
using PlacePair = std::pair<Place, Place>;

struct PlaceHash {
  std::size_t operator()(const Place& p) const;
  std::size_t operator()(const PlacePair& p) const;
};

// An insertion-ordered, immutable table with O(1) lookups.
template <class Key>
class Table {
 public:
  using Entry = std::pair<Key, std::string>;
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  const std::string* find(const Key& key) const {
    const auto it = position_.find(key);
    return it == position_.end() ? nullptr : &entries_[it->second].second;
  }

 private:
  friend struct Tables;
  std::vector<Entry> entries_;
  std::unordered_map<Key, std::size_t, PlaceHash> position_;
};

// Place -> qubit name, Q0 .. Q59 (layer, then row, then column).
const Table<Place>& _qubits();
// (lower place, higher place) -> coupler name, in the order of a scan over
// the qubits, each with its higher neighbours: the other layer, the next
// row, the next column (C98, C24, C0, C99, C25, C1, ... C72).
const Table<PlacePair>& _couplers();

// The completed layout ("qubits" with "pos" (column, row, layer),
// "couplers", "feedlines"), built anew at each call.
base::Value layout();

// The qubit at (layer, row, col); KeyError with the place's repr,
// "(0, 6, 0)", for one off the chip.
std::string qubit(std::int64_t layer, std::int64_t row, std::int64_t col);

// The coupler between two places, in either order; nothing when they are
// not neighbours on the chip.
std::optional<std::string> coupler(std::int64_t layer1, std::int64_t row1, std::int64_t col1, std::int64_t layer2,
                                   std::int64_t row2, std::int64_t col2);

// Get qubit groups for LDPC chip.
//   n: number of groups (1, 2, 4 or 8)
//   used_qubits: list of qubits to use, if None, all qubits are used
// Returns: list of qubit groups (n lists, in ascending qubit number; for n of
// 2, 4 and 8 no coupler joins two qubits of one group). ValueError
// "`n` must be 1, 2, 4 or 8, but got n=3" for any other n.
std::vector<std::vector<std::string>> qubit_groups(std::int64_t n,
                                                   const std::optional<std::vector<std::string>>& used_qubits =
                                                       std::nullopt);

// The style mapping of the chip's demonstration figure: each qubit Q0..Q59
// {"text", "radius": 0.15, "color": "#66EEF0" (layer 0) or "#55CCBB"}, then
// each coupler C0..C127 {"text", "width": 0.15, "text_color": "w", "color"}
// with "#336699" within layer 0, "#224477" between the layers and "#113366"
// within layer 1 (the layers read from `layout`'s "pos" triples). KeyError
// for a coupler or qubit that `layout` lacks.
base::Value ldpc_demo_style(const base::Value& layout);

}  // namespace korvendal::layouts::LDPC
