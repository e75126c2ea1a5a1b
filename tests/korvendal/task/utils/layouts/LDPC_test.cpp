// The LDPC chip: lookup tables, qubit groups and the demonstration style.
#include "korvendal/task/utils/layouts/LDPC.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/errors.hpp"
#include "support/expect.hpp"
#include "support/join.hpp"

using base::Value;
using test_support::expect_error;
namespace LDPC = korvendal::layouts::LDPC;

namespace {

using test_support::join;

}  // namespace

// qubit takes layer, row and column and numbers 30 per layer and 5 per row: (0, 5, 4) is 5*5 + 4 =
// 29 and (1, 0, 0) is 30. A bad place is a KeyError whose text shows it as (column, row, layer),
// the order the tables use.
TEST(LdpcTables, NamesByPlace) {
  EXPECT_EQ(LDPC::qubit(0, 0, 0), "Q0");
  EXPECT_EQ(LDPC::qubit(0, 5, 4), "Q29");
  EXPECT_EQ(LDPC::qubit(1, 0, 0), "Q30");
  EXPECT_EQ(LDPC::qubit(1, 5, 4), "Q59");
  expect_error<base::KeyError>([] { LDPC::qubit(0, 6, 0); }, "(0, 6, 0)");
  expect_error<base::KeyError>([] { LDPC::qubit(2, 0, 0); }, "(0, 0, 2)");
  expect_error<base::KeyError>([] { LDPC::qubit(0, 1, -1); }, "(-1, 1, 0)");

  // Each case is two (layer, row, column) places and the coupler name, or none when they are not
  // joined.
  struct Case {
    std::array<int, 6> at;
    std::optional<std::string> expected;
  };
  // Either order of the ends gives C0. Ends one row apart give C24, one layer apart C98, and C127
  // joins Q29 to Q59. Diagonal, equal, two-apart or off-chip places (column 5) give an empty
  // result rather than an error, unlike qubit.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 1}, "C0"},  {{0, 0, 1, 0, 0, 0}, "C0"},   {{0, 0, 0, 0, 1, 0}, "C24"},
      {{0, 0, 0, 1, 0, 0}, "C98"}, {{1, 5, 3, 1, 5, 4}, "C72"},  {{0, 5, 3, 0, 5, 4}, "C23"},
      {{0, 4, 4, 0, 5, 4}, "C48"}, {{1, 4, 4, 1, 5, 4}, "C97"},  {{0, 5, 4, 1, 5, 4}, "C127"},
      {{0, 0, 0, 0, 1, 1}, {}},    {{0, 0, 0, 0, 0, 0}, {}},     {{0, 0, 0, 0, 0, 2}, {}},
      {{0, 0, 4, 0, 0, 5}, {}},
  };
  for (const auto& c : cases) {
    const auto& a = c.at;
    // The six numbers are streamed so a failing case names itself.
    EXPECT_EQ(LDPC::coupler(a[0], a[1], a[2], a[3], a[4], a[5]), c.expected) << a[0] << a[1] << a[2] << a[3] << a[4] << a[5];
  }
}

TEST(LdpcTables, OrderAndContent) {
  const auto& qubits = LDPC::_qubits();
  ASSERT_EQ(qubits.size(), 60u);
  // Entry 7 holds Q7 at column 2, row 1, layer 0.
  EXPECT_EQ(qubits.entries()[7].first, (LDPC::Place{2, 1, 0}));
  EXPECT_EQ(qubits.entries()[7].second, "Q7");
  const auto& couplers = LDPC::_couplers();
  ASSERT_EQ(couplers.size(), 128u);
  std::vector<std::string> first, last;
  // The coupler table is not in name order: it opens with Q0's three couplers C98, C24 and C0 and
  // ends with C69 to C72.
  for (std::size_t i = 0; i < 17; ++i) first.push_back(couplers.entries()[i].second);
  for (std::size_t i = 124; i < 128; ++i) last.push_back(couplers.entries()[i].second);
  EXPECT_EQ(join(first), "C98 C24 C0 C99 C25 C1 C100 C26 C2 C101 C27 C3 C102 C28 C103 C29 C4");
  EXPECT_EQ(join(last), "C69 C70 C71 C72");
  // Each key has its smaller place first, and find hands back the address of the stored name
  // itself, so lookups point into the table.
  for (const auto& [pair, name] : couplers.entries()) {
    EXPECT_LT(pair.first, pair.second) << name;
    EXPECT_EQ(couplers.find(pair), &name);
  }
  // The tables agree with the layout.
  const Value lyt = LDPC::layout();
  // Each table place, as a tuple, is the layout position of its qubit, and each coupler's two
  // places map to the layout's qubit pair in the same order.
  for (const auto& [place, name] : qubits.entries())
    EXPECT_EQ(lyt["qubits"][name]["pos"], base::tuple({place[0], place[1], place[2]}));
  for (const auto& [pair, name] : couplers.entries())
    EXPECT_EQ(lyt["couplers"][name]["qubits"], base::list({*qubits.find(pair.first), *qubits.find(pair.second)}));
}

TEST(LdpcLayout, WhatTheCompletionGets) {
  const Value lyt = LDPC::layout();
  // Positions here are tuples, and each qubit's couplers are listed in number order: Q0 has C0 (to
  // Q1), C24 (to Q5) and C98 (to Q30).
  EXPECT_EQ(lyt["qubits"]["Q0"].repr(), "{'pos': (0, 0, 0), 'couplers': ['C0', 'C24', 'C98']}");
  EXPECT_EQ(lyt["qubits"]["Q12"]["couplers"].repr(), "['C9', 'C10', 'C31', 'C36', 'C110']");
  EXPECT_EQ(lyt["qubits"]["Q59"]["pos"].repr(), "(4, 5, 1)");
  // C0 and C23 join neighbours in a row of layer 0, C24 and C48 neighbours in a column, C72 and
  // C97 the same in layer 1, and C98 and C127 a qubit with the one above it.
  const std::pair<const char*, const char*> couplers[] = {
      {"C0", "['Q0', 'Q1']"},   {"C23", "['Q28', 'Q29']"}, {"C24", "['Q0', 'Q5']"},   {"C48", "['Q24', 'Q29']"},
      {"C72", "['Q58', 'Q59']"}, {"C97", "['Q54', 'Q59']"}, {"C98", "['Q0', 'Q30']"}, {"C127", "['Q29', 'Q59']"}};
  for (const auto& [c, qs] : couplers) EXPECT_EQ(lyt["couplers"][c]["qubits"].repr(), qs) << c;
  // Feedlines hold five qubits: T0 and T1 are row 0 of layers 0 and 1, and T11 is row 5 of layer
  // 1.
  EXPECT_EQ(lyt["feedlines"]["T0"].repr(), "{'qubits': ['Q0', 'Q1', 'Q2', 'Q3', 'Q4']}");
  EXPECT_EQ(lyt["feedlines"]["T1"].repr(), "{'qubits': ['Q30', 'Q31', 'Q32', 'Q33', 'Q34']}");
  EXPECT_EQ(lyt["feedlines"]["T11"].repr(), "{'qubits': ['Q55', 'Q56', 'Q57', 'Q58', 'Q59']}");
  // The layout has no pads key at all, so get returns a null pointer.
  EXPECT_EQ(lyt.get("pads"), nullptr);
}

TEST(LdpcGroups, SizesAndNoCoupledPair) {
  EXPECT_EQ(LDPC::qubit_groups(1).size(), 1u);
  EXPECT_EQ(LDPC::qubit_groups(1)[0].size(), 60u);
  EXPECT_EQ(LDPC::qubit_groups(1)[0][10], "Q10");
  // With eight groups each consecutive pair sums to 15, the size of a group of four.
  const std::pair<int, std::vector<std::size_t>> sizes[] = {
      {2, {30, 30}}, {4, {15, 15, 15, 15}}, {8, {9, 6, 6, 9, 6, 9, 9, 6}}};
  const Value lyt = LDPC::layout();
  for (const auto& [n, expected] : sizes) {
    const auto groups = LDPC::qubit_groups(n);
    std::vector<std::size_t> got;
    std::map<std::string, std::size_t> group_of;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      got.push_back(groups[g].size());
      // A qubit placed in two groups would fail this emplace.
      for (const auto& q : groups[g]) EXPECT_TRUE(group_of.emplace(q, g).second) << q;
    }
    EXPECT_EQ(got, expected) << n;
    EXPECT_EQ(group_of.size(), 60u);
    // No coupler may have both its ends in one group.
    for (const auto& [c, entry] : lyt["couplers"].as_dict())
      EXPECT_NE(group_of.at(entry["qubits"].at(0).as_text()), group_of.at(entry["qubits"].at(1).as_text()))
          << n << " " << c.str();
  }
  // Two groups split on the parity of row + column + layer: Q0 (0+0+0) and Q31 (0+1+1) are even,
  // Q30 (0+0+1) is odd, so every row, column and layer coupler crosses between groups.
  EXPECT_EQ(join(LDPC::qubit_groups(2)[0]),
            "Q0 Q2 Q4 Q6 Q8 Q10 Q12 Q14 Q16 Q18 Q20 Q22 Q24 Q26 Q28 Q31 Q33 Q35 Q37 Q39 Q41 Q43 Q45 Q47 Q49 Q51 Q53 "
            "Q55 Q57 Q59");
  // Even groups hold layer 0 and odd ones layer 1; group 0 takes even rows with even columns (3 by
  // 3 = 9 qubits), group 2 odd rows with odd columns (3 by 2 = 6).
  const char* eight[] = {"Q0 Q2 Q4 Q10 Q12 Q14 Q20 Q22 Q24",     "Q36 Q38 Q46 Q48 Q56 Q58",
                         "Q6 Q8 Q16 Q18 Q26 Q28",                "Q30 Q32 Q34 Q40 Q42 Q44 Q50 Q52 Q54",
                         "Q1 Q3 Q11 Q13 Q21 Q23",                "Q35 Q37 Q39 Q45 Q47 Q49 Q55 Q57 Q59",
                         "Q5 Q7 Q9 Q15 Q17 Q19 Q25 Q27 Q29",     "Q31 Q33 Q41 Q43 Q51 Q53"};
  const auto g8 = LDPC::qubit_groups(8);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(join(g8[i]), eight[i]) << i;
  // Group 3 of four is groups 6 and 7 of eight together.
  EXPECT_EQ(join(LDPC::qubit_groups(4)[3]), "Q5 Q7 Q9 Q15 Q17 Q19 Q25 Q27 Q29 Q31 Q33 Q41 Q43 Q51 Q53");
}

TEST(LdpcGroups, UsedQubitsAndBadCounts) {
  // With a list of used qubits only those are grouped, in number order; Q99 is dropped without
  // error.
  const auto two = LDPC::qubit_groups(2, std::vector<std::string>{"Q59", "Q1", "Q0", "Q31", "Q99"});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(join(two[0]), "Q0 Q31 Q59");
  EXPECT_EQ(join(two[1]), "Q1");
  // The result still has n groups even when most end up empty.
  const auto eight = LDPC::qubit_groups(8, std::vector<std::string>{"Q0", "Q36"});
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(join(eight[0]), "Q0");
  EXPECT_EQ(join(eight[1]), "Q36");
  for (std::size_t i = 2; i < 8; ++i) EXPECT_TRUE(eight[i].empty());
  EXPECT_EQ(LDPC::qubit_groups(4, std::vector<std::string>{}), (std::vector<std::vector<std::string>>(4)));
  // Repeated names are taken once.
  EXPECT_EQ(join(LDPC::qubit_groups(1, std::vector<std::string>{"Q5", "Q3", "Q5"})[0]), "Q3 Q5");
  // An unsupported count fails the same way whether or not a used list is given.
  for (int n : {3, 0, 16, -1})
    for (bool used : {false, true})
      expect_error<base::ValueError>(
          [&] { LDPC::qubit_groups(n, used ? std::optional(std::vector<std::string>{"Q0"}) : std::nullopt); },
          "`n` must be 1, 2, 4 or 8, but got n=" + std::to_string(n));
  // Each call returns its own vectors; clearing one result leaves another call's untouched.
  auto a = LDPC::qubit_groups(4), b = LDPC::qubit_groups(4);
  a[0].clear();
  EXPECT_EQ(b[0].size(), 15u);
}

TEST(LdpcDemoStyle, TextsSizesAndColours) {
  const Value style = LDPC::ldpc_demo_style(LDPC::layout());
  // One entry per qubit and coupler, 60 + 128 = 188, qubits first in number order, then couplers
  // from C0.
  ASSERT_EQ(style.size(), 188u);
  EXPECT_EQ(style.as_dict().entries()[0].first, Value("Q0"));
  EXPECT_EQ(style.as_dict().entries()[59].first, Value("Q59"));
  EXPECT_EQ(style.as_dict().entries()[60].first, Value("C0"));
  // Layer 0 and layer 1 qubits differ in colour; couplers add a width and white text.
  EXPECT_EQ(style["Q29"].repr(), "{'text': 'Q29', 'radius': 0.15, 'color': '#66EEF0'}");
  EXPECT_EQ(style["Q30"].repr(), "{'text': 'Q30', 'radius': 0.15, 'color': '#55CCBB'}");
  EXPECT_EQ(style["C0"].repr(), "{'text': 'C0', 'width': 0.15, 'text_color': 'w', 'color': '#336699'}");
  // C0 and C48, both inside layer 0, share one colour, C49 and C97 (which joins layer-1 qubits)
  // another, and C98 and C127, which join the two layers, a third.
  EXPECT_EQ(style["C98"]["color"].repr(), "'#224477'");
  EXPECT_EQ(style["C49"]["color"].repr(), "'#113366'");
  EXPECT_EQ(style["C97"]["color"].repr(), "'#113366'");
  EXPECT_EQ(style["C127"]["color"].repr(), "'#224477'");
  EXPECT_EQ(style["C48"]["color"].repr(), "'#336699'");

  Value partial = LDPC::layout();
  // With C5 gone from the layout the style fails with a KeyError naming it, so each coupler is
  // asked for by name rather than skipped.
  partial.as_dict().at(Value("couplers")).as_dict().erase(Value("C5"));
  expect_error<base::KeyError>([&] { LDPC::ldpc_demo_style(partial); }, "'C5'");
}

TEST(LdpcTables, SharedAcrossThreads) {
  std::vector<std::string> seen(8);
  {
    // The inner block joins the jthreads before the results are read, and each thread writes only
    // its own slot.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&seen, t] {
        for (int i = 0; i < 200; ++i) seen[static_cast<std::size_t>(t)] = LDPC::qubit(t % 2, i % 6, i % 5);
      });
  }
  EXPECT_EQ(seen[0], "Q9");  // i = 199: row 1, column 4 of layer 0
  // Thread 1 uses layer 1, so the same row and column give 30 more.
  EXPECT_EQ(seen[1], "Q39");
}
