/*
 * Draws a staggered chip lattice: nodes are laid out row by row, couplers join each odd row to the
 * rows above and below, and G3map drops deleted nodes with their couplers before anything is
 * drawn. It layers white discs, coloured or blue discs, grey couplers beneath, optional
 * highlighted couplers and centred texts in one box style. Names given in q_del, c_label or
 * q_label are looked up in maps built from the kept nodes and couplers, so an unknown name raises
 * KeyError. The coloured disc layer is returned.
 */
#include "korvendal/task/utils/group/chip_map.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/plot/color.hpp"
#include "platform/plot/registry.hpp"

namespace korvendal::group {

namespace {

using base::Value;
namespace plt = platform::plot;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Couplers stack under the discs; the labels, drawn last, over both.
constexpr double kCouplerZ = -1;

// "T<row><kind><n>", appended piece by piece.
std::string lattice_name(int row, char kind, int n) {
  // Example: row 2, kind 'Q', n 3 gives "T2Q3".
  std::string out(1, 'T');
  out += std::to_string(row);
  out += kind;
  out += std::to_string(n);
  return out;
}
std::string node_name(int row, int col) { return lattice_name(row, 'Q', col); }
std::string coupler_key(int row, int k) { return lattice_name(row, 'C', k); }

// The keys of a collection of coupler keys: a mapping's keys, or the items of
// a list, tuple or set.
std::vector<std::string> highlight_keys(const Value& c_label) {
  std::vector<Value> items;
  if (c_label.is_dict()) {
    for (const auto& [k, v] : c_label.as_dict()) items.push_back(k);
  } else if (c_label.is_set()) {
    items = c_label.as_set().items();
  } else if (c_label.is_sequence()) {
    items = c_label.items();
  } else {
    throw base::TypeError("G3map: c_label must be a collection of coupler keys, not " + c_label.type_name());
  }
  std::vector<std::string> keys;
  for (const Value& k : items) {
    if (!k.is_text()) throw base::KeyError(k.repr());
    keys.push_back(k.as_text());
  }
  return keys;
}

plt::BoxOptions label_box(const Value& options) {
  if (!options.is_dict())
    throw base::TypeError("G3map: q_label_options must be a mapping, not " + options.type_name());
  // pad is given in units of the mutation scale, which defaults to this font size, and stored in
  // font sizes.
  constexpr double kFontSize = 10;
  plt::BoxOptions box;
  double pad = 0.3, scale = kFontSize;
  auto text = [](std::string_view key, const Value& v) {
    if (!v.is_text())
      throw base::TypeError("G3map: label box property '" + std::string(key) + "' must be a colour name, not " + v.repr());
    return v.as_text();
  };
  auto number = [](std::string_view key, const Value& v) {
    if (!v.is_real_like())
      throw base::TypeError("G3map: label box property '" + std::string(key) + "' must be a number, not " + v.repr());
    return v.to_real();
  };
  // Aliases share one field, so with both "ec" and "edgecolor" the later key in the mapping wins.
  for (const auto& [k, v] : options.as_dict()) {
    const std::string key = k.is_text() ? k.as_text() : k.repr();
    if (key == "ec" || key == "edgecolor") {
      box.edge = text(key, v);
    } else if (key == "fc" || key == "facecolor") {
      box.face = text(key, v);
    } else if (key == "alpha") {
      box.alpha = number(key, v);
    } else if (key == "pad") {
      pad = number(key, v);
    } else if (key == "mutation_scale") {
      scale = number(key, v);
    } else if (key == "mutation_aspect") {
      // Checked to be a number, then not used.
      number(key, v);
    } else {
      throw base::TypeError("G3map: unknown label box property " + (k.is_text() ? k.repr() : key));
    }
  }
  // Example: pad 0.3 with mutation_scale 20 gives 0.6 font sizes; with the defaults it stays 0.3.
  box.pad = pad * scale / kFontSize;  // in font sizes
  return box;
}

// A label's value on the colour scale: 0 for a text, the number otherwise.
double label_value(const std::string& node, const Value& label) {
  if (label.is_text()) return 0;
  if (label.is_real_like()) return label.to_real();
  throw base::TypeError("G3map: the label of " + base::repr_text(node) + " must be a text or a number, not " +
                        label.type_name());
}

}  // namespace

std::vector<Node> lattice_nodes(int lines, int qinlines) {
  std::vector<Node> nodes;
  // Odd rows shift half a column right, so T1Q0 at x 0.5 sits between T0Q0 and T0Q1; y is 0.0 for
  // row 0 rather than -0.0.
  for (int r = 0; r < lines; ++r)
    for (int c = 0; c < qinlines; ++c) nodes.push_back({node_name(r, c), c + (r % 2 == 1 ? 0.5 : 0.0), r == 0 ? 0.0 : -static_cast<double>(r)});
  return nodes;
}

std::vector<Coupler> lattice_couplers(int lines, int qinlines) {
  std::vector<Coupler> table;
  // Each odd-row node links to the same column and the next column in the rows above and below; a
  // key takes the upper row of the pair and 2j or 2j + 1.
  for (int i = 1; i < lines; i += 2) {
    for (int j = 0; j < qinlines; ++j) {
      const std::string self = node_name(i, j);
      table.push_back({coupler_key(i - 1, 2 * j), node_name(i - 1, j), self});
      // Example, 3 rows of 2: T1Q0 gets T0C0, T1C0, T0C1 and T1C1; T1Q1 gets only T0C2 and T1C2,
      // having no next column.
      if (i + 1 < lines) table.push_back({coupler_key(i, 2 * j), node_name(i + 1, j), self});
      if (j < qinlines - 1) {
        table.push_back({coupler_key(i - 1, 2 * j + 1), node_name(i - 1, j + 1), self});
        if (i + 1 < lines) table.push_back({coupler_key(i, 2 * j + 1), node_name(i + 1, j + 1), self});
      }
    }
  }
  return table;
}

plt::Scatter& G3map(const G3mapOptions& o) {
  if (o.lines < 0 || o.qinlines < 0)
    throw base::ValueError("G3map: lines and qinlines must not be negative, not " + std::to_string(o.lines) + " and " +
                           std::to_string(o.qinlines));
  // Multiplied in double so large counts cannot overflow int before the limit is checked.
  if (static_cast<double>(o.lines) * o.qinlines > 1e6)
    throw base::ValueError("G3map: a lattice of " + std::to_string(o.lines) + " x " + std::to_string(o.qinlines) +
                           " qubits is more than a chip map draws (1,000,000)");
  plt::Axes& ax = o.ax ? *o.ax : plt::figure({.width = o.figsize.first, .height = o.figsize.second})->gca();

  // Places, then the removal of q_del with every coupler that touches it.
  std::vector<Node> nodes = lattice_nodes(o.lines, o.qinlines);
  std::vector<Coupler> table = lattice_couplers(o.lines, o.qinlines);
  if (!o.q_del.empty()) {
    std::unordered_set<std::string> removed;
    std::unordered_set<std::string> present;
    for (const auto& n : nodes) present.insert(n.name);
    for (const auto& q : o.q_del) {
      // Each name leaves present as it is deleted, so a name outside the lattice or given twice is
      // a KeyError.
      if (!present.erase(q)) throw base::KeyError(base::repr_text(q));
      removed.insert(q);
    }
    std::erase_if(nodes, [&](const Node& n) { return removed.contains(n.name); });
    // Couplers touching a deleted node go with it, so place.at in segment always finds both ends.
    std::erase_if(table, [&](const Coupler& c) { return removed.contains(c.even) || removed.contains(c.odd); });
  }
  std::unordered_map<std::string, plt::Point> place;
  for (const auto& n : nodes) place.emplace(n.name, plt::Point{n.x, n.y});
  std::unordered_map<std::string, const Coupler*> coupler_of;
  // coupler_of points into table, which must not change after this.
  for (const auto& c : table) coupler_of.emplace(c.key, &c);
  auto segment = [&](const Coupler& c) { return plt::Polyline{place.at(c.even), place.at(c.odd)}; };

  // Node values.
  const bool labelled = o.q_label && !(o.q_label->is_dict() && o.q_label->as_dict().empty());
  if (o.q_label && !o.q_label->is_dict())
    throw base::TypeError("G3map: q_label must be a mapping of node names to labels, not " + o.q_label->type_name());
  std::vector<double> values;
  if (labelled) {
    const base::Dict& labels = o.q_label->as_dict();
    for (const auto& n : nodes) {
      const Value* label = labels.find(Value(n.name));
      // One value per kept node, in the order of xs and ys; unlabelled nodes get NaN.
      values.push_back(label ? label_value(n.name, *label) : kNaN);
    }
  }
  // Parsed whether or not q_label is given, so q_label_options must always be a mapping.
  const plt::BoxOptions box = label_box(o.q_label_options);

  // Layers.
  std::vector<double> xs, ys;
  for (const auto& n : nodes) {
    xs.push_back(n.x);
    ys.push_back(n.y);
  }
  ax.scatter(xs, ys, {.sizes = {800}, .color = "w", .edgecolor = "tab:grey", .linewidth = 0.2, .alpha = 1});
  plt::Scatter& colored =
      labelled ? ax.scatter(xs, ys, {.sizes = {800}, .values = values, .cmap = o.q_cmap, .alpha = 1})
               : ax.scatter(xs, ys, {.sizes = {800}, .color = "tab:blue", .alpha = 1});
  std::vector<plt::Polyline> edges;
  edges.reserve(table.size());
  for (const auto& c : table) edges.push_back(segment(c));
  ax.add_collection(std::move(edges), {.colors = {"tab:grey"}, .widths = {5}, .alpha = o.alpha_c, .zorder = kCouplerZ});
  if (o.c_label) {
    std::vector<plt::Polyline> highlighted;
    // A coupler removed with a deleted node is not in coupler_of, so its key is a KeyError.
    for (const auto& key : highlight_keys(*o.c_label)) {
      const auto found = coupler_of.find(key);
      if (found == coupler_of.end()) throw base::KeyError(base::repr_text(key));
      highlighted.push_back(segment(*found->second));
    }
    // Checked even when c_label holds no keys, so c_label_options needs a text "ec" whenever
    // c_label is set.
    if (!o.c_label_options.is_dict())
      throw base::TypeError("G3map: c_label_options must be a mapping, not " + o.c_label_options.type_name());
    const Value& ec = o.c_label_options["ec"];
    if (!ec.is_text()) throw base::TypeError("G3map: c_label_options 'ec' must be a colour name, not " + ec.repr());
    plt::parse_color(ec.as_text());
    if (!highlighted.empty())
      ax.add_collection(std::move(highlighted), {.colors = {ec.as_text()}, .widths = {5}, .alpha = 1, .zorder = kCouplerZ});
  }
  const plt::TextOptions text{
      .ha = plt::HAlign::Center, .va = plt::VAlign::Center, .color = "w", .size = 10, .box = box};
  if (!o.q_label) {
    for (const auto& n : nodes) ax.text(n.x, n.y, n.name, text);
  } else {
    // Labels draw in the mapping's order, each shown by its str; a non-text key or one naming a
    // deleted or unknown node is a KeyError after earlier labels were drawn.
    for (const auto& [node, label] : o.q_label->as_dict()) {
      const std::string name = node.is_text() ? node.as_text() : node.repr();
      const auto at = place.find(name);
      if (!node.is_text() || at == place.end()) throw base::KeyError(node.repr());
      ax.text(at->second.x, at->second.y, label.str(), text);
    }
  }
  return colored;
}

}  // namespace korvendal::group
