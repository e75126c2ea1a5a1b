/*
 * Shows one group on the chip map. The first overload looks up entry `num` in both mappings, reads
 * each element's number from its name and turns it into a lattice name, with 6 qubits a row and 11
 * couplers a gap. It then passes the qubit labels and the coupler highlights to G3map on a
 * one-panel figure and shows it. The typed overload only rebuilds its lists of groups as list
 * Values, so `num` becomes a position, and hands them to the first.
 */
#include "korvendal/task/utils/group/plot_group.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/int_text.hpp"
#include "base/numeric.hpp"
#include "korvendal/task/utils/group/chip_map.hpp"
#include "platform/plot/registry.hpp"

namespace korvendal::group {

namespace {

using base::Value;
namespace plt = platform::plot;

// The entry `num` of a group mapping, or of a list of groups.
const Value& group_entry(const Value& groups, const Value& num) {
  // A dict is looked up by the key itself. A list or tuple needs an int, and a bool also passes,
  // as in Python indexing.
  if (groups.is_dict()) return groups.as_dict().at(num);
  if (groups.is_sequence()) {
    if (!num.is_int() && !num.is_bool())
      throw base::TypeError("plot_group: list indices must be integers, not " + num.type_name());
    return groups.at(num.to_int());
  }
  throw base::TypeError("plot_group: group mappings must be mappings or lists, not " + groups.type_name());
}

// The names of one group: a list or tuple, a set, or a mapping's keys.
std::vector<std::string> group_names(const Value& group) {
  std::vector<Value> items;
  if (group.is_dict()) {
    // A mapping counts only by its keys; its values are ignored.
    for (const auto& [k, v] : group.as_dict()) items.push_back(k);
  } else if (group.is_set()) {
    items = group.as_set().items();
  } else if (group.is_sequence()) {
    items = group.items();
  } else {
    throw base::TypeError("plot_group: a group must list element names, not " + group.type_name());
  }
  std::vector<std::string> names;
  for (const Value& v : items) {
    if (!v.is_text()) throw base::TypeError("plot_group: an element name must be a text, not " + v.repr());
    names.push_back(v.as_text());
  }
  return names;
}

// The element's number: its name without the first character, read as
// Python's int() reads it.
std::int64_t element_number(const std::string& name) {
  // Skips the first byte and any UTF-8 continuation bytes (10xxxxxx) after it, so a multi-byte
  // first character is dropped whole. For example, "Q17" leaves "17", which reads as 17.
  std::size_t first = name.empty() ? 0 : 1;
  while (first < name.size() && (static_cast<unsigned char>(name[first]) & 0xC0) == 0x80) ++first;
  return base::parse_int(std::string_view(name).substr(first));
}

std::string lattice_name(std::int64_t n, std::int64_t per_line, char kind) {
  // Splits n into row and place. For n = 17 and per_line = 6, place is 5 and the row is (17 - 5) /
  // 6 = 2, giving "T2Q5". Coupler C25 with 11 a gap gives "T2C3".
  const std::int64_t place = base::numeric::mod(n, per_line);
  std::string out(1, 'T');
  out += std::to_string((n - place) / per_line);
  out += kind;
  out += std::to_string(place);
  return out;
}

}  // namespace

void plot_group(const Value& q_g, const Value& c_g, const Value& num) {
  // The coupler mapping is read first, so a bad `num` or name there is reported before one in the
  // qubit mapping. Both are read before any figure exists.
  const std::vector<std::string> couplers = group_names(group_entry(c_g, num));
  const std::vector<std::string> qubits = group_names(group_entry(q_g, num));
  base::Dict labels;
  // The key is the node and the value the original "Qn", so each node is labelled with its chip
  // name. Highlight keys map to themselves, because G3map uses only the keys.
  for (const auto& q : qubits) labels.set(Value(lattice_name(element_number(q), 6, 'Q')), Value(q));
  base::Dict highlight;
  for (const auto& c : couplers) {
    const Value key(lattice_name(element_number(c), 11, 'C'));
    highlight.set(key, key);
  }

  // There is one panel, so `titles` has exactly one entry for the single Axes that flat() yields.
  auto [fig, axes] = plt::subplots(1, 1, {.width = 7, .height = 7});
  const std::vector<std::string> titles{"RB_fidelity: id=12390"};
  int panel = 0;
  for (plt::Axes* ax : axes.flat()) {
    ax->set_title(titles[static_cast<std::size_t>(panel)]);
    // q_del stays empty so that every labelled node exists; G3map raises KeyError for a label on a
    // removed node. figsize is not used because `ax` is given.
    G3map({.lines = 12,
           .qinlines = 6,
           .q_label = Value(labels),
           .c_label = Value(highlight),
           .alpha_c = 0.15,
           .c_label_options = base::dict({{"ec", "grey"}, {"fc", "tab:grey"}, {"alpha", 0}}),
           .q_label_options = base::dict({{"ec", "k"},
                                          {"fc", "k"},
                                          {"alpha", 0},
                                          {"mutation_aspect", 0.1},
                                          {"mutation_scale", 0.1}}),
           .q_cmap = "viridis",
           .q_del = {},
           .figsize = {7, 6.5},
           .ax = ax});
    // The final title is set again here with font size 15.
    ax->set_title(titles[static_cast<std::size_t>(panel)], 15);
    ax->set_axis_on(false);
    ++panel;
  }
  fig->tight_layout();
  plt::show(*fig);
}

namespace {

// Builds a list of lists rather than a dict, so plot_group reads `num` as a position.
Value groups_value(const std::vector<Names>& groups) {
  base::List out;
  for (const Names& g : groups) {
    base::List names;
    for (const auto& n : g) names.emplace_back(n);
    out.emplace_back(std::move(names));
  }
  return Value(std::move(out));
}

}  // namespace

void plot_group(const QubitGroups& q_g, const CouplerGroups& c_g, std::int64_t num) {
  plot_group(groups_value(q_g), groups_value(c_g), Value(num));
}

}  // namespace korvendal::group
