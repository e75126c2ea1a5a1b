/*
 * Tests for complete_layout, get_neighbours and LayoutIndex. complete_layout gives each qubit the
 * list of couplers that name it and adds an empty "feedlines" section, keeping everything else as
 * given. get_neighbours counts coupler hops from a qubit or a coupler and returns the qubit or
 * coupler names found at that distance or, with inrange, within it. LayoutIndex answers the same
 * questions through numeric positions and also takes the Value form. grid_layout builds the 3 x 3
 * chip through complete_layout, and the hop tests depend on that.
 */
#include "platform/vedez/plot_layout.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "support/fixture_context.hpp"

using base::Value;
using platform::vedez::complete_layout;
using platform::vedez::get_neighbours;

namespace {

// The 3 x 3 grid: Q0..Q8 row by row; C0..C5 join row neighbours, C6..C11
// column neighbours.
Value grid_layout() {
  // The fixture lists all qubits and couplers under "measure", and each coupler's own entry gives
  // its qubits. Qubits start empty so that complete_layout fills in their couplers.
  const Value chip = test_support::load_fixture("korvendal/task/utils/circuits/fixtures/grid_3x3.json");
  base::Dict qubits, couplers;
  for (const auto& q : chip["measure"]["all_qubits"].items()) qubits.set(q, Value(base::Dict{}));
  for (const auto& c : chip["measure"]["all_couplers"].items())
    couplers.set(c, base::dict({{"qubits", chip[c.as_text()]["qubits"]}}));
  return complete_layout(base::dict({{"qubits", Value(qubits)}, {"couplers", Value(couplers)}}));
}

// Lists are compared as their repr strings.
std::string names(const Value& v) { return v.repr(); }

}  // namespace

// Q1 keeps its C9 and gets C0 and C1 appended in coupler order. Q0's pos stays as given,
// "feedlines" is added empty, and the couplers section comes back equal.
TEST(CompleteLayout, ListsEachQubitsCouplersAndKeepsWhatIsThere) {
  Value layout = base::dict(
      {{"qubits", base::dict({{"Q0", base::dict({{"pos", base::list({0, 0})}})},
                              {"Q1", base::dict({{"couplers", base::list({"C9"})}})},
                              {"Q2", Value(base::Dict{})}})},
       {"couplers", base::dict({{"C0", base::dict({{"qubits", base::list({"Q0", "Q1"})}})},
                                {"C1", base::dict({{"qubits", base::list({"Q1", "Q2"})}})}})}});
  const Value done = complete_layout(layout);
  EXPECT_EQ(done["qubits"].repr(),
            "{'Q0': {'pos': [0, 0], 'couplers': ['C0']}, 'Q1': {'couplers': ['C9', 'C0', 'C1']}, "
            "'Q2': {'couplers': ['C1']}}");
  EXPECT_EQ(done["feedlines"].repr(), "{}");
  EXPECT_EQ(done["couplers"], layout["couplers"]);
}

TEST(CompleteLayout, NamesTheEntryThatIsMalformed) {
  // Returns the formatted "Kind: text" of the error, or "no error" if none is thrown.
  auto message = [](const Value& layout) -> std::string {
    try {
      complete_layout(layout);
    } catch (const base::Error& e) {
      return e.formatted();
    }
    return "no error";
  };
  EXPECT_EQ(message(Value(base::List{})), "TypeError: complete_layout: a layout must be a mapping, not list");
  EXPECT_EQ(message(base::dict({{"qubits", Value(base::Dict{})}})),
            "ValueError: complete_layout: the layout has no 'couplers' mapping");
  EXPECT_EQ(message(base::dict({{"qubits", Value(base::Dict{})},
                                {"couplers", base::dict({{"C0", base::dict({{"qubits", Value()}})}})}})),
            "TypeError: complete_layout: coupler 'C0' must list its qubits as a sequence of names, got None");
}

// Rows are joined by C0 Q0-Q1, C1 Q1-Q2, C2 Q3-Q4, C3 Q4-Q5, C4 Q6-Q7 and C5 Q7-Q8; columns by C6
// Q0-Q3 … C11 Q5-Q8. Coupler distance d means the couplers touching qubits at distance d-1, minus
// nearer ones. For Q0 at distance 2, Q1 gives C1 and C7 and Q3 gives C2 and C9. Results follow
// element order, so C10 comes after C7, and "couplers" is accepted like "coupler".
TEST(GetNeighbours, CountsCouplerHopsOnTheGrid) {
  const Value layout = grid_layout();
  struct Case {
    const char* element;
    int distance;
    const char* type;
    bool inrange;
    const char* expected;
  };
  const Case cases[] = {
      {"Q4", 1, "qubit", false, "['Q1', 'Q3', 'Q5', 'Q7']"},
      {"Q4", 2, "qubit", false, "['Q0', 'Q2', 'Q6', 'Q8']"},
      {"Q0", 2, "qubit", false, "['Q2', 'Q4', 'Q6']"},
      {"Q0", 2, "qubit", true, "['Q1', 'Q2', 'Q3', 'Q4', 'Q6']"},
      {"Q0", 4, "qubit", false, "['Q8']"},
      {"Q0", 5, "qubit", false, "[]"},
      {"Q4", 0, "qubit", false, "[]"},
      {"Q0", 1, "coupler", false, "['C0', 'C6']"},
      {"Q4", 1, "coupler", false, "['C2', 'C3', 'C7', 'C10']"},
      {"Q0", 2, "coupler", false, "['C1', 'C2', 'C7', 'C9']"},
      {"Q0", 2, "couplers", true, "['C0', 'C1', 'C2', 'C6', 'C7', 'C9']"},
      {"C0", 1, "coupler", false, "['C1', 'C6', 'C7']"},
      {"C0", 1, "qubit", false, "['Q0', 'Q1']"},
      {"C0", 2, "qubit", false, "['Q2', 'Q3', 'Q4']"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(get_neighbours(layout, c.element, c.distance, c.type, c.inrange)), c.expected)
        << c.element << " " << c.distance << " " << c.type << " " << c.inrange;
}

// The calls fail on an unknown name, a float distance, a None type and a layout that is not a
// mapping.
TEST(GetNeighbours, RejectsUnknownElementsAndNonIntegerDistances) {
  const Value layout = grid_layout();
  try {
    get_neighbours(layout, "Q99", 1, "qubit", false);
    FAIL();
  } catch (const base::KeyError& e) {
    EXPECT_STREQ(e.what(), "get_neighbours: 'Q99' is neither a qubit nor a coupler of the layout");
  }
  EXPECT_THROW(get_neighbours(layout, "Q0", 1.0, "qubit", false), base::TypeError);
  EXPECT_THROW(get_neighbours(layout, "Q0", 1, Value(), false), base::TypeError);
  EXPECT_THROW(get_neighbours(Value(1), "Q0", 1, "qubit", false), base::TypeError);
}

// The tuple pos and the string pos are kept as given, and the pads are not turned into feedlines.
// Q0, already listing C1, gets C0 appended once even though C0 names it twice. Its tuple comes
// back as a list, and the qubit order Q1, Q0 is kept.
TEST(CompleteLayout, KeepsEverySectionFieldAndOrderAndAddsNoPads) {
  // Positions of any form, extra fields and sections stay as given; a qubit
  // listed twice by one coupler gets it once; "feedlines" is kept when given.
  Value layout = base::dict(
      {{"qubits", base::dict({{"Q1", base::dict({{"pos", base::tuple({1, 0, 1})}, {"pad", "P2"}})},
                              {"Q0", base::dict({{"pos", "(0, 0)"}, {"couplers", base::tuple({"C1"})}})}})},
       {"couplers", base::dict({{"C1", base::dict({{"qubits", base::list({"Q1", "Q0"})}, {"pad", "P3"}})},
                                {"C0", base::dict({{"qubits", base::tuple({"Q0", "Q0"})}})}})},
       {"feedlines", base::dict({{"T0", base::dict({{"pads", base::list({"P4"})}})}})},
       {"extra", 7}});
  EXPECT_EQ(complete_layout(layout).repr(),
            "{'qubits': {'Q1': {'pos': (1, 0, 1), 'pad': 'P2', 'couplers': ['C1']}, "
            "'Q0': {'pos': '(0, 0)', 'couplers': ['C1', 'C0']}}, "
            "'couplers': {'C1': {'qubits': ['Q1', 'Q0'], 'pad': 'P3'}, 'C0': {'qubits': ('Q0', 'Q0')}}, "
            "'feedlines': {'T0': {'pads': ['P4']}}, 'extra': 7}");
  // With empty sections, only "feedlines" is added, after the given keys.
  EXPECT_EQ(complete_layout(base::dict({{"qubits", Value(base::Dict{})}, {"couplers", Value(base::Dict{})}})).repr(),
            "{'qubits': {}, 'couplers': {}, 'feedlines': {}}");
}

TEST(LayoutIndex, FindsElementsAndStopsAtTheDistance) {
  using platform::vedez::LayoutIndex;
  const LayoutIndex index(grid_layout());
  EXPECT_EQ(index.qubits().size(), 9u);
  EXPECT_EQ(index.couplers().size(), 12u);
  // find returns the kind and position of the element; on the grid, Q4 sits at 4 and C11 at 11.
  EXPECT_EQ(index.find("Q4"), (LayoutIndex::Element{LayoutIndex::Kind::Qubit, 4}));
  EXPECT_EQ(index.find("C11"), (LayoutIndex::Element{LayoutIndex::Kind::Coupler, 11}));
  EXPECT_FALSE(index.find("Q9").has_value());
  const auto q0 = *index.find("Q0");
  EXPECT_EQ(index.neighbours(q0, 2, LayoutIndex::Kind::Qubit, true), (std::vector<std::uint32_t>{1, 2, 3, 4, 6}));
  EXPECT_EQ(index.neighbours(q0, 2, LayoutIndex::Kind::Coupler, false), (std::vector<std::uint32_t>{1, 2, 7, 9}));
  // A distance of zero or less gives nothing, while 99 with inrange reaches all 8 other qubits,
  // without the start.
  EXPECT_TRUE(index.neighbours(q0, 0, LayoutIndex::Kind::Qubit, true).empty());
  EXPECT_TRUE(index.neighbours(q0, -1, LayoutIndex::Kind::Coupler, true).empty());
  EXPECT_EQ(index.neighbours(q0, 99, LayoutIndex::Kind::Qubit, true).size(), 8u);
  // The Value form checks the question as get_neighbours does.
  EXPECT_EQ(index.neighbours("Q4", 1, "qubit", false).repr(), "['Q1', 'Q3', 'Q5', 'Q7']");
  // The Value form takes true as distance 1 but rejects 1.0 with a TypeError. A non-name element
  // is a KeyError.
  EXPECT_EQ(index.neighbours("Q4", true, "qubit", false).repr(), "['Q1', 'Q3', 'Q5', 'Q7']");
  EXPECT_THROW(index.neighbours("Q4", 1.0, "qubit", false), base::TypeError);
  EXPECT_THROW(index.neighbours(Value(4), 1, "qubit", false), base::KeyError);
}

TEST(LayoutIndex, QubitsNamedOnlyByCouplersCarryPathsButAreNoElements) {
  // Q9 is not a qubit of the layout, but C1 and C2 pass through it.
  const Value layout = base::dict(
      {{"qubits", base::dict({{"Q0", Value(base::Dict{})}, {"Q1", Value(base::Dict{})}})},
       {"couplers", base::dict({{"C1", base::dict({{"qubits", base::list({"Q0", "Q9"})}})},
                                {"C2", base::dict({{"qubits", base::list({"Q9", "Q1"})}})}})}});
  // Q1 is two hops from Q0 by way of Q9, yet at distance 1 nothing is reported, because Q9 is no
  // element. Likewise C1 has only Q0 as a qubit neighbour but reaches C2 through Q9.
  EXPECT_EQ(get_neighbours(layout, "Q0", 2, "qubit", false).repr(), "['Q1']");
  EXPECT_EQ(get_neighbours(layout, "Q0", 1, "qubit", false).repr(), "[]");
  EXPECT_EQ(get_neighbours(layout, "C1", 1, "qubit", false).repr(), "['Q0']");
  EXPECT_EQ(get_neighbours(layout, "C1", 1, "coupler", false).repr(), "['C2']");
  EXPECT_THROW(get_neighbours(layout, "Q9", 1, "qubit", false), base::KeyError);
}
