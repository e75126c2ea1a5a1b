/*
 * Builds the V5 layout from index arithmetic alone: qubits and their row feedlines first, then
 * couplers from the slots between rows, and hands the three sections with empty pads to
 * complete_layout.
 */
#include "korvendal/task/utils/layouts/V5.hpp"

#include <string>

#include "korvendal/task/utils/layouts/names.hpp"
#include "platform/vedez/plot_layout.hpp"

namespace korvendal::layouts::V5 {

using base::Value;

namespace {

std::string name(char prefix, int n) { return element_name(prefix, n); }

}  // namespace

Value layout() {
  base::Dict qubits, couplers, feedlines;
  // Every feedline exists before the qubit loop, which appends each qubit name to its row's list
  // in place.
  for (int r = 0; r < 12; ++r) feedlines.set(name('T', r), base::dict({{"qubits", Value(base::List{})}}));
  for (int i = 0; i < 84; ++i) {
    const int r = i / 7, k = i % 7;
    const std::string feedline = name('T', r);
    qubits.set(name('Q', i), base::dict({{"pos", base::list({2 * k + r % 2, 12 - r})},
                                        {"couplers", Value(base::List{})},
                                        {"feedline", feedline}}));
    feedlines.at(Value(feedline)).as_dict().at(Value("qubits")).as_list().emplace_back(name('Q', i));
  }
  int n = 0;
  for (int j = 0; j < 143; ++j) {
    const int r = j / 13, s = j % 13;
    // Rows 1, 3, 5, 7 and 9 each skip their six odd slots, so 143 - 30 = 113 couplers are made.
    if (r % 2 == 1 && s % 2 == 1) continue;
    // Slot s = 3 between rows 0 and 1 gives upper Q2 (0 + 1 + 1) and lower Q8 (0 + 1 + 7).
    const int upper = 7 * r + s / 2 + (s % 2 == 0 ? 0 : 1);
    couplers.set(name('C', n++),
                 base::dict({{"qubits", base::list({name('Q', upper), name('Q', 7 * r + s / 2 + 7)})}}));
  }
  return platform::vedez::complete_layout(base::dict({{"qubits", Value(std::move(qubits))},
                                                      {"couplers", Value(std::move(couplers))},
                                                      {"feedlines", Value(std::move(feedlines))},
                                                      {"pads", Value(base::Dict{})}}));
}

}  // namespace korvendal::layouts::V5
