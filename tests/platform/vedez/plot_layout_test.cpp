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
  const Value chip = test_support::load_fixture("korvendal/task/utils/circuits/fixtures/grid_3x3.json");
  base::Dict qubits, couplers;
  for (const auto& q : chip["measure"]["all_qubits"].items()) qubits.set(q, Value(base::Dict{}));
  for (const auto& c : chip["measure"]["all_couplers"].items())
    couplers.set(c, base::dict({{"qubits", chip[c.as_text()]["qubits"]}}));
  return complete_layout(base::dict({{"qubits", Value(qubits)}, {"couplers", Value(couplers)}}));
}

std::string names(const Value& v) { return v.repr(); }

}  // namespace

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
