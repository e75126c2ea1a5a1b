// The greedy spacing partition that the chip modules use to split elements
// into groups whose members lie far apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vedez/plot_layout.hpp"

namespace korvendal::layouts {

// A greedy first-fit partition of `universe` (repeats dropped, taken in number
// order): each group starts with the lowest-numbered element not yet in a
// group and takes, in number order, every remaining element that lies more
// than `d` away from all members taken so far ("away" as the layout's
// neighbour question with `inrange` true, of kind `type`: "qubit", or any
// other text for couplers). Groups follow one another in the number order of
// their first members; each lists its members in number order.
// Errors: KeyError for an element the layout does not hold (the neighbour
// question's text); ValueError from element_number.
std::vector<std::vector<std::string>> spacing_partition(const platform::vedez::LayoutIndex& index,
                                                        std::vector<std::string> universe, std::int64_t d,
                                                        const std::string& type);

}  // namespace korvendal::layouts
