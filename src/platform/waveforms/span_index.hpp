// Which terms of a sum live at given times: an index over the supports of
// terms sorted by where they start, answering the terms whose support
// [start, stop) meets a closed stretch [lo, hi] of times in ascending order.
//
// A query costs O((k + 1) log n) for k terms found among n, whatever the
// lengths of the terms (a long term early in the list does not make later
// queries visit every term after it), so that sampling a sum stretch by
// stretch visits each term only over its own stretches: linear in terms
// plus samples, not their product.
//
// The index is a tree of the largest stop over each run of terms in start
// order; it is built once (O(n)) and read-only afterwards, so one index may
// be read from several threads. Empty supports never match.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "platform/waveforms/waveform.hpp"

namespace platform::waveforms::detail {

class SpanIndex {
 public:
  SpanIndex() = default;
  // Supports in the order of the terms, sorted by start; empty ones (whose
  // sort key is +inf) last.
  explicit SpanIndex(std::span<const Support> supports);

  std::size_t size() const { return count_; }

  // Calls f(i) for every term i, ascending, whose support meets [lo, hi]:
  // start <= hi and stop > lo.
  template <class F>
  void for_each_meeting(double lo, double hi, F&& f) const {
    // Terms starting after hi are left out from the outset.
    const auto end = static_cast<std::size_t>(
        std::upper_bound(starts_.begin(), starts_.end(), hi) - starts_.begin());
    if (end == 0) return;
    visit(1, 0, leaves_, end, lo, f);
  }

 private:
  template <class F>
  void visit(std::size_t node, std::size_t from, std::size_t width, std::size_t end, double lo, F& f) const {
    if (from >= end || !(stops_[node] > lo)) return;
    if (width == 1) {
      f(from);
      return;
    }
    const std::size_t half = width / 2;
    visit(2 * node, from, half, end, lo, f);
    visit(2 * node + 1, from + half, half, end, lo, f);
  }

  std::size_t count_ = 0;
  std::size_t leaves_ = 0;       // a power of two, at least count_
  std::vector<double> starts_;   // per term: its start (+inf when empty), ascending
  std::vector<double> stops_;    // the tree: node k covers 2k and 2k+1; leaves from leaves_ on
};

}  // namespace platform::waveforms::detail
