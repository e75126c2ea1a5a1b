// The G3 chip: 72 qubits in 12 rows of 6 on a lattice of 121 diagonal
// couplers, read out by 6 feedlines; lattice queries over the module's own
// layout and the selection of qubit groups for parallel experiments.
//
// Qubit "Q" + (6 * row + position); row r sits at y = r, its qubits at the
// even x of even rows and the odd x of odd rows. Coupler 11 * r + c joins the
// row-r qubit at x = c or c + 1 with the row-(r + 1) qubit at the other x.
//
// Errors: KeyError for a qubit the chip does not have (Python's text, the
// name's repr) and the neighbour question's errors, unchanged; the selection's
// ValueError and IndexError texts are listed at `group`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "platform/vedez/plot_layout.hpp"

namespace korvendal::layouts::G3 {

// A newly built, completed G3 layout (each call builds a new one).
base::Value layout();

// "Q" + (6 * M + C); no range check (row 0 position 6 is Q6).
std::string qubit(std::int64_t M, std::int64_t C);

// The layout the module keeps for its queries, built by `layout` at first use
// and never changed, with its neighbour index.
const base::Value& _lyt();
const platform::vedez::LayoutIndex& _lyt_index();

// ---- lattice queries ------------------------------------------------------

// The first coupler of qubit1's "couplers" that qubit2 also lists. KeyError
// "'Q99'" for a qubit the layout lacks; KeyError
// "get_shared_coupler: 'Q0' and 'Q1' share no coupler" for two qubits that
// are not neighbours.
std::string get_shared_coupler(const std::string& qubit1, const std::string& qubit2);

// The shared coupler of qubit(M1, C1) and qubit(M2, C2).
std::string coupler(std::int64_t M1, std::int64_t C1, std::int64_t M2, std::int64_t C2);

// Every shortest path from q1 to q2 of at most lim - 1 couplers, found by
// growing simple paths from both ends in turn (the second end on even passes)
// until they meet; ordered by their first-end part, then their second-end
// part, each in the order in which the neighbour question names neighbours.
// Empty when there is none within `lim` passes, and for lim <= 0.
std::vector<std::vector<std::string>> get_shortest_path(const std::string& q1, const std::string& q2,
                                                        std::int64_t lim = 11);

// The neighbour question over _lyt, the values handed through unchanged.
base::Value get_neighbours(const base::Value& qubit, const base::Value& distance = 1,
                           const base::Value& type = "qubit", const base::Value& inrange = false);

// C0 .. C120.
std::vector<std::string> get_all_couplers();

// group("all", exclude, include).
std::vector<std::string> get_all_qubits(const std::vector<std::string>& exclude = {},
                                        const std::optional<std::vector<std::string>>& include = std::nullopt);

// ---- group selection ------------------------------------------------------

// A named selection of qubits, restricted to the available ones (Q0 .. Q71
// minus `exclude`, and only those in `include` when it is given), in number
// order. Names, tested in this order:
//   "all"          the available qubits;
//   "random_<n>"   n available qubits drawn uniformly from base::random;
//                  ValueError "n must be less than <available>" when n is
//                  larger; negative n: ValueError;
//   "d_<d>_<i>"    group i of groups(d) (exactly three fields); ValueError
//                  "i must be less than <count>" for i >= count, negative i
//                  counts from the end, IndexError "list index out of range"
//                  below -count;
//   "g8_<i>"       "d_3_<i>", any ValueError replaced by "i must be less than 8";
//   "g2_<i>"       "d_1_<i>", any ValueError replaced by "i must be less than 2";
//   "g4_<i>"       one of four interleaved patterns (18 qubits each);
//                  ValueError "i must be less than 4";
//   anything else  nothing.
// Fields are split at every "_" (empty fields kept) and read by Python's
// int() rules ("invalid literal for int() with base 10: 'x'").
std::vector<std::string> group(const std::string& name, const std::vector<std::string>& exclude = {},
                               const std::optional<std::vector<std::string>>& include = std::nullopt);

// The greedy spacing partition of all qubits (type "qubit") or all couplers
// (any other type) at distance d over _lyt.
std::vector<std::vector<std::string>> groups(std::int64_t d = 1, const std::string& type = "qubit");

}  // namespace korvendal::layouts::G3
