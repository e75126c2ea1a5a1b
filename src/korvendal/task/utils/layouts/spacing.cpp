/*
 * Splits layout elements into groups by greedy first fit: each group is seeded by the first
 * ungrouped element in number order, then takes each later element that lies within d of no member
 * so far, using the layout index's neighbour collection.
 */
#include "korvendal/task/utils/layouts/spacing.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/layouts/names.hpp"

namespace korvendal::layouts {

using platform::vedez::LayoutIndex;

std::vector<std::vector<std::string>> spacing_partition(const LayoutIndex& index, std::vector<std::string> universe,
                                                        std::int64_t d, const std::string& type) {
  {
    std::unordered_set<std::string> seen;
    std::erase_if(universe, [&](const std::string& n) { return !seen.insert(n).second; });
  }
  sort_by_number(universe);
  const auto want = type == "qubit" ? LayoutIndex::Kind::Qubit : LayoutIndex::Kind::Coupler;

  // Each element of the universe as an element of the layout, and the
  // universe position of every layout element of the asked kind.
  std::vector<LayoutIndex::Element> element;
  element.reserve(universe.size());
  // position maps each layout element of the wanted kind to its place in the sorted universe, or
  // -1, so neighbours outside the universe are ignored.
  std::vector<std::int32_t> position(index.names(want).size(), -1);
  for (std::size_t i = 0; i < universe.size(); ++i) {
    const auto e = index.find(universe[i]);
    if (!e)
      throw base::KeyError("get_neighbours: " + base::repr_text(universe[i]) +
                           " is neither a qubit nor a coupler of the layout");
    element.push_back(*e);
    // Elements of the other kind still join groups, but no neighbour list can strike them.
    if (e->kind == want) position[e->index] = static_cast<std::int32_t>(i);
  }

  std::vector<std::vector<std::string>> groups;
  std::vector<char> grouped(universe.size(), 0);
  std::vector<std::uint32_t> struck(universe.size(), 0);  // stamp of the group that struck it
  std::vector<std::uint32_t> near;
  std::uint32_t stamp = 0;
  for (std::size_t start = 0; start < universe.size(); ++start) {
    if (grouped[start]) continue;
    // A new stamp per group stands in for clearing struck: marks left by earlier groups no longer
    // match, so those elements are free again.
    ++stamp;
    std::vector<std::string> group;
    for (std::size_t j = start; j < universe.size(); ++j) {
      if (grouped[j] || struck[j] == stamp) continue;
      grouped[j] = 1;
      group.push_back(universe[j]);
      near.clear();
      index.collect(element[j], d, want, true, near);
      for (const auto n : near)
        if (position[n] >= 0) struck[static_cast<std::size_t>(position[n])] = stamp;
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace korvendal::layouts
