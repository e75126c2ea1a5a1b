// Chip maps of staggered qubit lattices (`G3map`), drawn through the
// plotting layer.
//
// Lattice: `lines` rows of `qinlines` qubits, row 0 at the top, odd rows
// shifted right by half a column. Nodes are named "T<row>Q<column>" and
// placed at (column, -row), odd rows at column + 0.5. Coupler "T<r>C<k>"
// joins rows r and r + 1: k = 2j joins column j of both rows, k = 2j + 1
// column j + 1 of the even row to column j of the odd row. The coupler table
// maps each key to (node of the even row, node of the odd row), in the order
// of the odd rows' nodes (row by row, column by column), each adding up to
// four couplers: up, down, up-right, down-right.
//
// Errors: KeyError (the name's repr) for a name of `q_del` that is no node
// (or is given twice), before anything is drawn; TypeError for a label that
// is neither text nor number, before anything is drawn; KeyError for a key
// of `c_label` that is no coupler of the table, after the ordinary couplers
// are drawn, and for a key of `q_label` that is no remaining node, at the
// labels; TypeError for an unknown label-box property or an option of the
// wrong kind; the plotting layer's colour and colour-map errors.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "platform/plot/scene.hpp"

namespace korvendal::group {

struct G3mapOptions {
  int lines = 11;
  int qinlines = 6;
  // Node name -> label (text or number): labels those nodes and colours
  // every node by value (a text counts 0, a node without label is NaN and
  // stays white). None: every node labelled with its name, all "tab:blue".
  std::optional<base::Value> q_label;
  // Coupler keys drawn over the others in c_label_options' "ec" colour: a
  // list, tuple or set of keys, or a mapping (its keys). None: nothing is
  // highlighted.
  std::optional<base::Value> c_label;
  double alpha_c = 1;  // opacity of the ordinary couplers
  base::Value c_label_options = base::dict({{"ec", "tab:blue"}, {"fc", "tab:blue"}, {"alpha", 0}});
  // Label box: "ec"/"edgecolor", "fc"/"facecolor", "alpha", "pad" (in
  // mutation scales) and "mutation_scale" (points, default the font size);
  // "mutation_aspect" is accepted and has no effect.
  base::Value q_label_options = base::dict({{"ec", "tab:grey"}, {"fc", "tab:grey"}, {"alpha", 0}});
  std::string q_cmap = "YlGnBu";
  std::vector<std::string> q_del;
  std::pair<double, double> figsize{10, 9.1};  // of the figure made when `ax` is none
  platform::plot::Axes* ax = nullptr;
};

// The node places, in node order.
struct Node {
  std::string name;
  double x = 0, y = 0;
};
std::vector<Node> lattice_nodes(int lines, int qinlines);

// The coupler table, in table order.
struct Coupler {
  std::string key;
  std::string even, odd;  // the node of the even row, the node of the odd row
};
std::vector<Coupler> lattice_couplers(int lines, int qinlines);

// Draws the chip map into `ax` (or a new current figure's axes) in layers:
// white discs with grey outlines, the discs coloured by label value, the
// couplers (width 5, "tab:grey", opacity alpha_c), the highlighted couplers
// (width 5, opaque), the labels (size 10, white). Couplers stack under the
// discs, labels over everything. Returns the coloured disc layer. Neither
// shows nor saves the figure.
platform::plot::Scatter& G3map(const G3mapOptions& options = {});
}  // namespace korvendal::group
