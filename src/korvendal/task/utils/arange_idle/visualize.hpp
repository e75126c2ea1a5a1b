// The frequency-plan figure of the idle-frequency planner, and the planning
// run that the component performs when started as a program.
//
// `visualize` draws a plan as a figure of 16 x 6 inches with two panels: the
// plan as a heat map (colour limits the optimizer's global minimum and
// maximum, each cell labelled with its frequency and its maximum, white text
// above the middle of the limits) and the distribution of the differences of
// neighbouring and diagonally adjacent cells (each pair counted from both of
// its cells) over the first forbidden band of each kind; then lays it out
// and shows it (platform::plot::show). Errors: KeyError naming a missing rule
// (its key), IndexError "list index out of range" for a rule without bands,
// both after the figure is made; the figure is then not shown. ValueError for
// a plan whose shape is not the optimizer's grid.
#pragma once

#include <string>

#include "korvendal/task/utils/arange_idle/arange_idle.hpp"
#include "platform/vedez/registry.hpp"

namespace korvendal::arange_idle {

// 可视化结果. `violations` is accepted and not used; the figure shown stays
// the current figure.
void visualize(const AdvancedFrequencyOptimizer& optimizer, const FreqMatrix& freq_matrix,
               const Violations* violations = nullptr);

// The planning run: seeds base::random with 42, reads the maxima of the 3 x 3
// block Q37 Q31 Q26 / Q43 Q38 Q32 / Q50 Q44 Q39 from `reg` ("<qubit>.maxfreq",
// rounded to 3 places, less 0.005), plans them between 4.0 and 4.4 GHz under
// the fixed rules, prints the maxima, the plan and the violation counts
// through the program-wide output, and shows the figure. A missing key or a value that is
// not a number ends the run before anything is printed.
void planning_run(const platform::vedez::Registry& reg);

// A matrix as the run prints it: rows in brackets, each entry the shortest
// text of its value rounded to 4 places, entries aligned on their decimal
// points to a common width, the whole in one more pair of brackets.
std::string matrix_text(const FreqMatrix& m);

}  // namespace korvendal::arange_idle
