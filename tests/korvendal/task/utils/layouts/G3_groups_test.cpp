// Named qubit selections and spacing partitions of the G3 chip.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/errors.hpp"
#include "base/random.hpp"
#include "korvendal/task/utils/layouts/G3.hpp"
#include "korvendal/task/utils/layouts/names.hpp"
#include "support/expect.hpp"
#include "support/join.hpp"

using base::Value;
using test_support::expect_error;
namespace G3 = korvendal::layouts::G3;

namespace {

using test_support::join;

// The eight expected groups of groups(3), which the d_3_i and g8_i selections must also give.
const char* kGroups3[] = {
    "Q0 Q2 Q4 Q24 Q26 Q28 Q48 Q50 Q52",     "Q1 Q3 Q5 Q25 Q27 Q29 Q49 Q51 Q53",
    "Q6 Q8 Q10 Q30 Q32 Q34 Q54 Q56 Q58",    "Q7 Q9 Q11 Q31 Q33 Q35 Q55 Q57 Q59",
    "Q12 Q14 Q16 Q36 Q38 Q40 Q60 Q62 Q64",  "Q13 Q15 Q17 Q37 Q39 Q41 Q61 Q63 Q65",
    "Q18 Q20 Q22 Q42 Q44 Q46 Q66 Q68 Q70",  "Q19 Q21 Q23 Q43 Q45 Q47 Q67 Q69 Q71",
};

// The four expected g4_i selections.
const char* kG4[] = {
    "Q0 Q2 Q4 Q13 Q15 Q17 Q24 Q26 Q28 Q37 Q39 Q41 Q48 Q50 Q52 Q61 Q63 Q65",
    "Q1 Q3 Q5 Q12 Q14 Q16 Q25 Q27 Q29 Q36 Q38 Q40 Q49 Q51 Q53 Q60 Q62 Q64",
    "Q6 Q8 Q10 Q19 Q21 Q23 Q30 Q32 Q34 Q43 Q45 Q47 Q54 Q56 Q58 Q67 Q69 Q71",
    "Q7 Q9 Q11 Q18 Q20 Q22 Q31 Q33 Q35 Q42 Q44 Q46 Q55 Q57 Q59 Q66 Q68 Q70",
};

// Lists qubits 6r to 6r+5 for each row r of the same parity. For example, rows(1) gives the six
// qubits of rows 1, 3, ..., 11, which is 36 names.
std::string rows(int first) {  // the qubits of rows first, first + 2, ...
  std::vector<std::string> out;
  for (int r = first; r < 12; r += 2)
    for (int c = 0; c < 6; ++c) out.push_back(korvendal::layouts::element_name('Q', 6 * r + c));
  return join(out);
}

}  // namespace

TEST(G3Groups, SpacingPartitions) {
  const auto one = G3::groups(1);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(join(one[0]), rows(0));
  EXPECT_EQ(join(one[1]), rows(1));
  const auto three = G3::groups(3);
  ASSERT_EQ(three.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(join(three[i]), kGroups3[i]) << i;

  std::vector<std::size_t> sizes;
  // Four coupler groups of 36, 30, 30 and 25 make 121 couplers, and the next line shows that any
  // type other than "qubit" counts as coupler.
  for (const auto& g : G3::groups(1, "coupler")) sizes.push_back(g.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{36, 30, 30, 25}));
  EXPECT_EQ(G3::groups(1, "anything"), G3::groups(1, "coupler"));
  // Every element once; no two members of a group within the distance.
  for (const auto& [d, type] : {std::pair{2, "qubit"}, std::pair{2, "coupler"}, std::pair{4, "qubit"}}) {
    std::set<std::string> seen;
    for (const auto& g : G3::groups(d, type)) {
      for (const auto& a : g) {
        EXPECT_TRUE(seen.insert(a).second) << a;
        const Value near = G3::get_neighbours(a, d, type, true);
        for (const auto& b : g) EXPECT_EQ(std::count(near.items().begin(), near.items().end(), Value(b)), 0);
      }
    }
    EXPECT_EQ(seen.size(), std::string(type) == "qubit" ? 72u : 121u);
  }
  EXPECT_EQ(G3::groups(0).size(), 1u);
}

TEST(G3Group, Selections) {
  struct Case {
    const char* name;
    std::vector<std::string> exclude;
    std::string expected;
  };
  // A negative index counts from the end, so g4_-1 is the last and g8_-8 the first. Extra parts
  // after a g index are ignored. Blanks and a plus sign parse. g8 equals d_3 and g2 equals d_1.
  // Unknown excluded names such as Q99 are ignored. Unknown, upper-case or bare names, and
  // random_0, give an empty selection.
  const Case cases[] = {
      {"g4_0", {}, kG4[0]},
      {"g4_1", {}, kG4[1]},
      {"g4_2", {}, kG4[2]},
      {"g4_3", {}, kG4[3]},
      {"g4_-1", {}, kG4[3]},
      {"g4_2_x", {}, kG4[2]},
      {"g8_0", {}, kGroups3[0]},
      {"d_3_0", {}, kGroups3[0]},
      {"d_3_-1", {}, kGroups3[7]},
      {"g8_2_9", {}, kGroups3[2]},
      {"g8_-8", {}, kGroups3[0]},
      {"g2_1", {}, rows(1)},
      {"d_1_0", {}, rows(0)},
      {"d_ 3 _+1", {}, kGroups3[1]},
      {"d_3_0", {"Q2", "Q99"}, "Q0 Q4 Q24 Q26 Q28 Q48 Q50 Q52"},
      {"g4_0", {"Q0", "Q65"}, "Q2 Q4 Q13 Q15 Q17 Q24 Q26 Q28 Q37 Q39 Q41 Q48 Q50 Q52 Q61 Q63"},
      {"all", {"Q0", "X1"}, ""},
      {"random_0", {}, ""},
      {"foo", {}, ""},
      {"G4_0", {}, ""},
      {"g4", {}, ""},
      {"d", {}, ""},
  };
  for (const auto& c : cases) {
    // Excluding Q0 and the unknown X1 leaves 71 of the 72 qubits.
    if (std::string(c.name) == "all") {
      EXPECT_EQ(G3::group("all", c.exclude).size(), 71u);
      continue;
    }
    EXPECT_EQ(join(G3::group(c.name, c.exclude)), c.expected) << c.name;
  }
  const auto all = G3::group("all");
  ASSERT_EQ(all.size(), 72u);
  // The order is numeric, so Q9 comes before Q10.
  EXPECT_EQ(all[9], "Q9");
  EXPECT_EQ(all[10], "Q10");
}

TEST(G3Group, IncludeAbsentOrGiven) {
  const std::vector<std::string> none;
  // An empty include list empties every selection. The next line shows that random_n is then
  // bounded by the zero candidates.
  for (const char* name : {"all", "g4_0", "d_3_0", "g2_0", "random_0"})
    EXPECT_TRUE(G3::group(name, {}, none).empty()) << name;
  expect_error<base::ValueError>([&] { G3::group("random_1", {}, none); }, "n must be less than 0");
  // The include list is intersected with the selection after exclusion: Q2 is excluded, and Q5 and
  // C0 are not in g4_0.
  EXPECT_EQ(join(G3::group("g4_0", {"Q2"}, std::vector<std::string>{"Q2", "Q4", "Q5", "Q13", "C0"})), "Q4 Q13");
  // Duplicates in the include list collapse, and the result is back in numeric order.
  EXPECT_EQ(join(G3::group("all", {}, std::vector<std::string>{"Q10", "Q9", "Q9"})), "Q9 Q10");
}

TEST(G3Group, RandomSelections) {
  EXPECT_EQ(G3::group("random_72"), G3::group("all"));
  EXPECT_EQ(G3::group("random_ 72 "), G3::group("all"));
  expect_error<base::ValueError>([] { G3::group("random_73"); }, "n must be less than 72");
  expect_error<base::ValueError>([] { G3::group("random_99999999999999999999"); }, "n must be less than 72");
  // Three exclusions leave 69 candidates, and that is the bound the message names.
  expect_error<base::ValueError>([] { G3::group("random_70", {"Q1", "Q2", "Q3"}); }, "n must be less than 69");
  expect_error<base::ValueError>([] { G3::group("random_-1"); }, "Sample larger than population or is negative");

  // The same seed must give the same five, sorted by number and free of excluded qubits.
  base::random::seed(20240601);
  const auto five = G3::group("random_5", {"Q0", "Q1", "Q2"});
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(std::set<std::string>(five.begin(), five.end()).size(), 5u);
  EXPECT_TRUE(std::is_sorted(five.begin(), five.end(), [](const auto& a, const auto& b) {
    return std::stoi(a.substr(1)) < std::stoi(b.substr(1));
  }));
  for (const auto& q : five) EXPECT_TRUE(q != "Q0" && q != "Q1" && q != "Q2") << q;
  base::random::seed(20240601);
  EXPECT_EQ(G3::group("random_5", {"Q0", "Q1", "Q2"}), five);
  EXPECT_EQ(join(five), "Q5 Q17 Q31 Q32 Q68");

  // Every pair of four qubits about equally often.
  base::random::seed(3);
  std::map<std::string, int> counts;
  const std::vector<std::string> four{"Q1", "Q2", "Q3", "Q4"};
  for (int i = 0; i < 6000; ++i) ++counts[join(G3::group("random_2", {}, four))];
  ASSERT_EQ(counts.size(), 6u);
  for (const auto& [pair, n] : counts) EXPECT_NEAR(n, 1000, 150) << pair;
}

TEST(G3Group, ErrorsOfTheNames) {
  struct Case {
    const char* name;
    const char* message;
  };
  // g8 and g2 turn a non-integer index into the range message, while g4, random and d give the
  // parse message. d takes exactly three parts, while g8_2_9 is accepted.
  const Case value_errors[] = {
      {"d_3_8", "i must be less than 8"},
      {"d_1_2", "i must be less than 2"},
      {"g8_8", "i must be less than 8"},
      {"g8_x", "i must be less than 8"},
      {"g8_", "i must be less than 8"},
      {"g2_2", "i must be less than 2"},
      {"g2_1.0", "i must be less than 2"},
      {"g4_4", "i must be less than 4"},
      {"g4_x", "invalid literal for int() with base 10: 'x'"},
      {"g4_", "invalid literal for int() with base 10: ''"},
      {"random_", "invalid literal for int() with base 10: ''"},
      {"random_5x", "invalid literal for int() with base 10: '5x'"},
      {"d_x_0", "invalid literal for int() with base 10: 'x'"},
      {"d_3_2_9", "too many values to unpack (expected 3)"},
      {"d_3", "not enough values to unpack (expected 3, got 2)"},
      {"d_", "not enough values to unpack (expected 3, got 2)"},
  };
  for (const auto& c : value_errors) expect_error<base::ValueError>([&] { G3::group(c.name); }, c.message);
  // A negative index beyond the count, such as -9 of 8 groups, raises IndexError instead of
  // ValueError.
  for (const char* name : {"d_3_-9", "g8_-9", "g2_-3", "g4_-5"})
    expect_error<base::IndexError>([&] { G3::group(name); }, "list index out of range");
}
