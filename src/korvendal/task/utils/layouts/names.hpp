// Element names of the chip layouts: "Q" + number, "C" + number, "T" + number,
// and their number order (Q9 before Q10).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvendal::layouts {

// prefix + the decimal number ("Q12").
std::string element_name(char prefix, std::int64_t n);

// The whole number written after a name's first character ("Q12" -> 12).
// ValueError naming the name when there is none.
std::int64_t element_number(std::string_view name);

// Sorts names by element_number, ascending (Q9 before Q10); equal numbers keep
// their order.
void sort_by_number(std::vector<std::string>& names);

}  // namespace korvendal::layouts
