// Lattice queries over the G3 module layout.
#include "korvendal/task/utils/layouts/G3.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "support/expect.hpp"

using base::Value;
using test_support::expect_error;
namespace G3 = korvendal::layouts::G3;

namespace {

// Turns the paths into a base::List of Lists and returns its repr, so expectations read as
// Python-style text and no path at all prints as "[]".
std::string paths(const std::vector<std::vector<std::string>>& ps) {
  base::List out;
  for (const auto& p : ps) out.emplace_back(base::List(p.begin(), p.end()));
  return Value(std::move(out)).repr();
}

}  // namespace

// Each case gives both ends, a limit and the expected repr. The limit bounds the qubits a path may
// hold: Q0 to Q71 needs twelve, so 11 gives nothing and 12 gives the single path, while a limit of
// 0 or below gives nothing even for equal ends.
TEST(G3ShortestPath, WorkedExamples) {
  struct Case {
    const char* q1;
    const char* q2;
    int lim;
    const char* expected;
  };
  const Case cases[] = {
      {"Q0", "Q0", 11, "[['Q0']]"},
      {"Q0", "Q6", 11, "[['Q0', 'Q6']]"},
      {"Q0", "Q1", 11, "[['Q0', 'Q6', 'Q1']]"},
      {"Q0", "Q12", 11, "[['Q0', 'Q6', 'Q12']]"},
      {"Q6", "Q18", 11, "[['Q6', 'Q12', 'Q18'], ['Q6', 'Q13', 'Q18']]"},
      {"Q0", "Q71", 11, "[]"},
      {"Q0", "Q71", 12,
       "[['Q0', 'Q6', 'Q13', 'Q19', 'Q26', 'Q32', 'Q39', 'Q45', 'Q52', 'Q58', 'Q65', 'Q71']]"},
      {"Q0", "Q0", 0, "[]"},
      {"Q0", "Q6", -3, "[]"},
      {"Q0", "Q1", 2, "[]"},  // two couplers need three passes
      {"Q0", "Q1", 3, "[['Q0', 'Q6', 'Q1']]"},
      {"Q99", "Q99", 1, "[['Q99']]"},
  };
  // The ends and limit are streamed so a failing case names itself.
  for (const auto& c : cases)
    EXPECT_EQ(paths(G3::get_shortest_path(c.q1, c.q2, c.lim)), c.expected) << c.q1 << " " << c.q2 << " " << c.lim;
  // Without a limit the search still reaches Q65, ten couplers away, and every shortest path
  // returned holds the same 11 qubits.
  const auto far = G3::get_shortest_path("Q0", "Q65");
  ASSERT_FALSE(far.empty());
  EXPECT_EQ(far.front().size(), 11u);
  for (const auto& p : far) EXPECT_EQ(p.size(), 11u);
}

TEST(G3ShortestPath, EveryShortestPathOnceInSearchOrder) {
  // Q0 to Q19: three couplers, reached through Q6 then Q12 or Q13.
  EXPECT_EQ(paths(G3::get_shortest_path("Q0", "Q19")), "[['Q0', 'Q6', 'Q13', 'Q19']]");
  // Q7 to Q19 (one above the other): two ways through the middle row; Q7 to
  // Q20 one.
  EXPECT_EQ(paths(G3::get_shortest_path("Q7", "Q19")), "[['Q7', 'Q13', 'Q19'], ['Q7', 'Q14', 'Q19']]");
  // Swapping the ends mirrors each path but keeps Q13 before Q14, so here the order follows the
  // middle qubits, not which end was asked first.
  EXPECT_EQ(paths(G3::get_shortest_path("Q19", "Q7")), "[['Q19', 'Q13', 'Q7'], ['Q19', 'Q14', 'Q7']]");
  // Only Q14 touches both Q7 and Q20, so there is one path.
  EXPECT_EQ(paths(G3::get_shortest_path("Q7", "Q20")), "[['Q7', 'Q14', 'Q20']]");
}

// The error text comes from get_neighbours, so an unknown name fails only once the search looks up
// its neighbours.
TEST(G3ShortestPath, UnknownNamesFailWhereTheSearchAsksForThem) {
  const std::string q99 = "get_neighbours: 'Q99' is neither a qubit nor a coupler of the layout";
  expect_error<base::KeyError>([] { G3::get_shortest_path("Q0", "Q99"); }, q99);
  expect_error<base::KeyError>([] { G3::get_shortest_path("Q99", "Q0"); }, q99);
  // A limit of 2 is enough for the search to ask for Q99's neighbours.
  expect_error<base::KeyError>([] { G3::get_shortest_path("Q99", "Q0", 2); }, q99);
  EXPECT_EQ(paths(G3::get_shortest_path("Q99", "Q0", 1)), "[]");  // the first end never grows
}

// The order of the two qubits does not matter; a qubit paired with itself gets the first coupler
// in its own list, which for Q7 is C2.
TEST(G3Couplers, SharedCouplerByNameAndPosition) {
  EXPECT_EQ(G3::get_shared_coupler("Q0", "Q6"), "C0");
  EXPECT_EQ(G3::get_shared_coupler("Q6", "Q0"), "C0");
  EXPECT_EQ(G3::get_shared_coupler("Q6", "Q13"), "C12");
  EXPECT_EQ(G3::get_shared_coupler("Q6", "Q12"), "C11");
  EXPECT_EQ(G3::get_shared_coupler("Q7", "Q7"), "C2");  // the first of its own
  // coupler takes two (row, column) places and numbers them six per row: (0, 0) and (1, 0) are Q0
  // and Q6, hence C0.
  EXPECT_EQ(G3::coupler(0, 0, 1, 0), "C0");
  EXPECT_EQ(G3::coupler(0, 1, 1, 0), "C1");
  expect_error<base::KeyError>([] { G3::get_shared_coupler("Q0", "Q1"); },
                               "get_shared_coupler: 'Q0' and 'Q1' share no coupler");
  // The same message as get_shared_coupler shows that coupler goes through it once the places
  // become names.
  expect_error<base::KeyError>([] { G3::coupler(0, 0, 0, 1); }, "get_shared_coupler: 'Q0' and 'Q1' share no coupler");
  // A name outside the 72 qubits, or a coupler name given as a qubit, fails with a KeyError
  // quoting it.
  expect_error<base::KeyError>([] { G3::get_shared_coupler("Q0", "Q72"); }, "'Q72'");
  expect_error<base::KeyError>([] { G3::get_shared_coupler("C0", "Q0"); }, "'C0'");
}

TEST(G3Lists, AllCouplersAndQubits) {
  const auto couplers = G3::get_all_couplers();
  ASSERT_EQ(couplers.size(), 121u);
  EXPECT_EQ(couplers.front(), "C0");
  EXPECT_EQ(couplers.back(), "C120");
  const auto qubits = G3::get_all_qubits();
  ASSERT_EQ(qubits.size(), 72u);
  EXPECT_EQ(qubits.front(), "Q0");
  // Names come in number order, so index 10 holds Q10.
  EXPECT_EQ(qubits[10], "Q10");
  EXPECT_EQ(qubits.back(), "Q71");
  // The first argument removes names (71 of 72 remain); the second keeps only the listed qubits,
  // sorts them by number and drops the coupler name C3.
  EXPECT_EQ(G3::get_all_qubits({"Q3"}).size(), 71u);
  EXPECT_EQ(G3::get_all_qubits({}, std::vector<std::string>{"Q5", "Q1", "C3"}),
            (std::vector<std::string>{"Q1", "Q5"}));
}

TEST(G3Neighbours, AskTheModuleLayout) {
  EXPECT_EQ(G3::get_neighbours("Q7").repr(), "['Q1', 'Q2', 'Q13', 'Q14']");
  // With inrange true, distance 2 from Q0 collects Q6 at one hop together with Q1, Q12 and Q13 at
  // two.
  EXPECT_EQ(G3::get_neighbours("Q0", 2, "qubit", true).repr(), "['Q1', 'Q6', 'Q12', 'Q13']");
  EXPECT_EQ(G3::get_neighbours("Q0", 1, "coupler").repr(), "['C0']");
  // Q0 has no coupler but C0, so C0's coupler neighbours C1, C11 and C12 all touch Q6, its other
  // end.
  EXPECT_EQ(G3::get_neighbours("C0", 1, "coupler").repr(), "['C1', 'C11', 'C12']");
  // The call asks the platform's get_neighbours over _lyt() with the same defaults.
  EXPECT_EQ(G3::get_neighbours("Q7"), platform::vedez::get_neighbours(G3::_lyt(), "Q7", 1, "qubit", false));
  expect_error<base::KeyError>([] { G3::get_neighbours("Q72"); },
                               "get_neighbours: 'Q72' is neither a qubit nor a coupler of the layout");
  // A fractional distance is a TypeError rather than being rounded.
  EXPECT_THROW(G3::get_neighbours("Q0", 1.5), base::TypeError);
}
