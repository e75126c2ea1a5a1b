/*
 * Converts between element names and their numbers and orders names numerically, so that Q9 sorts
 * before Q10.
 */
#include "korvendal/task/utils/layouts/names.hpp"

#include <algorithm>
#include <charconv>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace korvendal::layouts {

std::string element_name(char prefix, std::int64_t n) {
  std::string s(1, prefix);
  s += std::to_string(n);
  return s;
}

std::int64_t element_number(std::string_view name) {
  std::int64_t n = 0;
  const char* first = name.empty() ? name.data() : name.data() + 1;
  const char* last = name.data() + name.size();
  const auto [ptr, ec] = std::from_chars(first, last, n);
  // "Q" fails by size and "Q12a" because parsing stops short of the end; from_chars accepts a
  // minus sign, so "Q-3" gives -3.
  if (name.size() < 2 || ec != std::errc() || ptr != last)
    throw base::ValueError("element name " + base::repr_text(name) + " has no whole number after its first letter");
  return n;
}

void sort_by_number(std::vector<std::string>& names) {
  std::vector<std::pair<std::int64_t, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& n : names) keyed.emplace_back(element_number(n), std::move(n));
  // Each key is computed once before sorting; stable_sort keeps Q3 before C3 when they are given
  // in that order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].second);
}

}  // namespace korvendal::layouts
