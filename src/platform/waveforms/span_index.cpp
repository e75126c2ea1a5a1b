/*
 * Builds the index: starts in term order, empty supports at +inf, and a max-tree whose leaves hold
 * stops (-inf for empty or padding).
 */
#include "platform/waveforms/span_index.hpp"

#include <bit>
#include <limits>

namespace platform::waveforms::detail {

SpanIndex::SpanIndex(std::span<const Support> supports) : count_(supports.size()) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  leaves_ = std::bit_ceil(std::max<std::size_t>(count_, 1));
  starts_.reserve(count_);
  stops_.assign(2 * leaves_, -kInf);
  for (std::size_t i = 0; i < count_; ++i) {
    const Support& s = supports[i];
    starts_.push_back(s.empty() ? kInf : s.start);
    if (!s.empty()) stops_[leaves_ + i] = s.stop;
  }
  // Bottom-up, so each parent reads finished children; for example, 3 terms give leaves 4..7, and
  // node 1 ends up holding the largest stop.
  for (std::size_t k = leaves_ - 1; k >= 1; --k) stops_[k] = std::max(stops_[2 * k], stops_[2 * k + 1]);
}

}  // namespace platform::waveforms::detail
