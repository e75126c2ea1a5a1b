// The chip generators: sizes, couplers per qubit, the worked examples and the
// whole completed layouts as golden files.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "korvendal/task/utils/layouts/G3.hpp"
#include "korvendal/task/utils/layouts/G5.hpp"
#include "korvendal/task/utils/layouts/LDPC.hpp"
#include "korvendal/task/utils/layouts/V5.hpp"
#include "korvendal/task/utils/layouts/square_lattice.hpp"
#include "support/golden.hpp"

using base::Value;
namespace layouts = korvendal::layouts;

namespace {

// "qubits couplers, feedlines F of N, couplers per qubit n×k, ..." with the
// counts by falling number of couplers.
std::string summary(const Value& lyt) {
  // Counts qubits by how many couplers they have, keyed from most to fewest, and gathers the
  // distinct feedline lengths in rising order. For G3, 50 qubits with 4, 20 with 2 and 2 with 1
  // give "50x4 20x2 2x1", and half of 50*4 + 20*2 + 2 = 242 is its 121 couplers.
  const auto& qubits = lyt["qubits"].as_dict();
  std::map<std::size_t, int, std::greater<>> per;
  for (const auto& [name, q] : qubits) ++per[q["couplers"].size()];
  std::set<std::size_t> sizes;
  for (const auto& [name, f] : lyt["feedlines"].as_dict()) sizes.insert(f["qubits"].size());
  std::ostringstream s;
  s << qubits.size() << " qubits, " << lyt["couplers"].size() << " couplers, " << lyt["feedlines"].size()
    << " feedlines of";
  for (auto n : sizes) s << " " << n;
  s << ";";
  for (const auto& [k, n] : per) s << " " << n << "x" << k;
  return s.str();
}

// "name[value] name[value] ..." over one section's field.
std::string field_text(const Value& lyt, const char* section, const char* field) {
  // A name and its value repr are joined with nothing between them, as in Q0[0, 0]; entries are
  // space-separated in layout order.
  std::string out;
  for (const auto& [name, e] : lyt[section].as_dict()) {
    if (!out.empty()) out += ' ';
    out += name.str();
    out += e[field].repr();
  }
  return out;
}

std::string couplers_text(const Value& lyt) { return field_text(lyt, "couplers", "qubits"); }
std::string positions_text(const Value& lyt) { return field_text(lyt, "qubits", "pos"); }

// Every coupler joins two qubits of the layout, no pair twice, and each
// qubit's "couplers" lists exactly the couplers that name it.
void expect_consistent(const Value& lyt) {
  // minmax makes each pair unordered, so Q1-Q0 and Q0-Q1 count as one and a second coupler on the
  // same pair fails.
  std::set<std::pair<std::string, std::string>> pairs;
  std::map<std::string, std::vector<std::string>> attached;
  for (const auto& [name, c] : lyt["couplers"].as_dict()) {
    const auto& ends = c["qubits"].items();
    ASSERT_EQ(ends.size(), 2u) << name.repr();
    for (const auto& q : ends) {
      EXPECT_TRUE(lyt["qubits"].as_dict().contains(q)) << name.repr();
      // attached collects names in coupler order, so each qubit's list must match that order, not
      // only the same set.
      attached[q.as_text()].push_back(name.as_text());
    }
    auto p = std::minmax(ends[0].as_text(), ends[1].as_text());
    EXPECT_TRUE(pairs.insert(p).second) << name.repr();
  }
  for (const auto& [name, q] : lyt["qubits"].as_dict()) {
    std::vector<std::string> listed;
    for (const auto& c : q["couplers"].items()) listed.push_back(c.as_text());
    EXPECT_EQ(listed, attached[name.as_text()]) << name.repr();
    // Only qubits with a feedline key are checked; LDPC qubits have none.
    if (const Value* f = q.get("feedline")) {
      const auto& members = lyt["feedlines"][f->as_text()]["qubits"].items();
      EXPECT_NE(std::find(members.begin(), members.end(), name), members.end()) << name.repr();
    }
  }
}

}  // namespace

TEST(ChipLayouts, SizesAndCouplersPerQubit) {
  struct Case {
    const char* chip;
    Value layout;
    const char* summary;
  };
  // Each coupler count is half the summed coupler ends: V5 (180 + 44 + 2) / 2 = 113, LDPC (120 +
  // 112 + 24) / 2 = 128, G5 (448 + 60 + 2) / 2 = 255.
  const Case cases[] = {
      {"G3", layouts::G3::layout(), "72 qubits, 121 couplers, 6 feedlines of 12; 50x4 20x2 2x1"},
      {"V5", layouts::V5::layout(), "84 qubits, 113 couplers, 12 feedlines of 7; 60x3 22x2 2x1"},
      {"LDPC", layouts::LDPC::layout(), "60 qubits, 128 couplers, 12 feedlines of 5; 24x5 28x4 8x3"},
      {"G5", layouts::G5::layout(), "144 qubits, 255 couplers, 18 feedlines of 8; 112x4 30x2 2x1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(c.layout), c.summary) << c.chip;
    expect_consistent(c.layout);
  }
}

TEST(ChipLayouts, CompletedLayoutsAsGoldenFiles) {
  // The whole repr of each chip, with a trailing newline, must match its stored file.
  test_support::expect_golden("korvendal/task/utils/layouts/golden/G3.txt", layouts::G3::layout().repr() + "\n");
  test_support::expect_golden("korvendal/task/utils/layouts/golden/V5.txt", layouts::V5::layout().repr() + "\n");
  test_support::expect_golden("korvendal/task/utils/layouts/golden/LDPC.txt", layouts::LDPC::layout().repr() + "\n");
  test_support::expect_golden("korvendal/task/utils/layouts/golden/G5.txt", layouts::G5::layout().repr() + "\n");
}

TEST(ChipLayouts, EachCallBuildsANewLayout) {
  for (auto make : {&layouts::G3::layout, &layouts::V5::layout, &layouts::LDPC::layout, &layouts::G5::layout}) {
    Value a = make(), b = make();
    // The two calls must agree before the edits so the inequality below comes from the edits
    // alone.
    ASSERT_EQ(a, b);
    a.as_dict().at(Value("qubits")).as_dict().at(Value("Q0")).as_dict().set(Value("pos"), Value("moved"));
    a.as_dict().at(Value("couplers")).as_dict().at(Value("C0")).as_dict().at(Value("qubits")).as_list().clear();
    EXPECT_NE(a, b);
    // A fresh call still equals b, so edits to a returned layout do not reach later ones.
    EXPECT_EQ(b, make());
  }
  Value g3 = layouts::G3::layout();
  // Clearing Q0's coupler list in a returned G3 layout leaves _lyt() as it was and still equal to
  // a new layout().
  g3.as_dict().at(Value("qubits")).as_dict().at(Value("Q0")).as_dict().at(Value("couplers")).as_list().clear();
  EXPECT_EQ(layouts::G3::_lyt()["qubits"]["Q0"]["couplers"].repr(), "['C0']");
  EXPECT_EQ(layouts::G3::_lyt(), layouts::G3::layout());
}

TEST(G3Layout, PositionsFeedlinesAndCouplers) {
  const Value lyt = layouts::G3::layout();
  // Positions are [x, y] lists; Q7, row 1 column 1, sits at x = 2*1 + 1 = 3 because odd rows are
  // shifted right by one.
  EXPECT_EQ(lyt["qubits"]["Q0"].repr(), "{'pos': [0, 0], 'couplers': ['C0'], 'feedline': 'T0'}");
  EXPECT_EQ(lyt["qubits"]["Q7"].repr(), "{'pos': [3, 1], 'couplers': ['C2', 'C3', 'C13', 'C14'], 'feedline': 'T0'}");
  EXPECT_EQ(lyt["qubits"]["Q71"].repr(), "{'pos': [11, 11], 'couplers': ['C120'], 'feedline': 'T5'}");
  EXPECT_EQ(lyt["feedlines"]["T5"].repr(),
            "{'qubits': ['Q60', 'Q61', 'Q62', 'Q63', 'Q64', 'Q65', 'Q66', 'Q67', 'Q68', 'Q69', 'Q70', 'Q71']}");
  // G3 carries an empty pads section, unlike LDPC.
  EXPECT_EQ(lyt["pads"].repr(), "{}");
  // Each coupler joins qubits one apart in x, with its second end one row further on.
  for (const auto& [name, c] : lyt["couplers"].as_dict()) {
    const auto& a = lyt["qubits"][c["qubits"].at(0).as_text()]["pos"];
    const auto& b = lyt["qubits"][c["qubits"].at(1).as_text()]["pos"];
    EXPECT_EQ(std::abs(a.at(0).as_int() - b.at(0).as_int()), 1) << name.repr();
    EXPECT_EQ(b.at(1).as_int() - a.at(1).as_int(), 1) << name.repr();
  }
  // Qubits with two couplers line the edges: Q1 to Q5 along the first row, Q66 to Q70 along the
  // last, and the row ends in between; Q0 and Q71 have one.
  std::vector<std::string> two;
  for (const auto& [name, q] : lyt["qubits"].as_dict())
    if (q["couplers"].size() == 2) two.push_back(name.as_text());
  EXPECT_EQ(Value(base::List(two.begin(), two.end())).repr(),
            "['Q1', 'Q2', 'Q3', 'Q4', 'Q5', 'Q11', 'Q12', 'Q23', 'Q24', 'Q35', 'Q36', 'Q47', 'Q48', 'Q59', 'Q60', "
            "'Q66', 'Q67', 'Q68', 'Q69', 'Q70']");
  // qubit numbers six per row without checking its arguments: (11, 5) gives 11*6 + 5 = 71, (0, 6)
  // gives Q6 and (0, -1) gives Q-1.
  EXPECT_EQ(layouts::G3::qubit(0, 6), "Q6");
  EXPECT_EQ(layouts::G3::qubit(11, 5), "Q71");
  EXPECT_EQ(layouts::G3::qubit(0, -1), "Q-1");
}

// Type A puts row 0 at even x and shifts odd rows right by one; B and C start row 0 at x = 1. Each
// row is coupled to its diagonal neighbours in the next row.
TEST(SquareLattice, WorkedExamples) {
  struct Case {
    int rows, cols;
    const char* type;
    const char* positions;
    const char* couplers;
  };
  // C matches B in these shapes. A single row has no couplers, a single column zigzags, and zero
  // or negative rows give an empty layout.
  const Case cases[] = {
      {2, 3, "A", "Q0[0, 0] Q1[2, 0] Q2[4, 0] Q3[1, 1] Q4[3, 1] Q5[5, 1]",
       "C0['Q0', 'Q3'] C1['Q1', 'Q3'] C2['Q1', 'Q4'] C3['Q2', 'Q4'] C4['Q2', 'Q5']"},
      {2, 3, "B", "Q0[1, 0] Q1[3, 0] Q2[5, 0] Q3[0, 1] Q4[2, 1] Q5[4, 1]",
       "C0['Q0', 'Q3'] C1['Q0', 'Q4'] C2['Q1', 'Q4'] C3['Q1', 'Q5'] C4['Q2', 'Q5']"},
      {2, 3, "C", "Q0[1, 0] Q1[3, 0] Q2[5, 0] Q3[0, 1] Q4[2, 1] Q5[4, 1]",
       "C0['Q0', 'Q3'] C1['Q0', 'Q4'] C2['Q1', 'Q4'] C3['Q1', 'Q5'] C4['Q2', 'Q5']"},
      {3, 2, "B", "Q0[1, 0] Q1[3, 0] Q2[0, 1] Q3[2, 1] Q4[1, 2] Q5[3, 2]",
       "C0['Q0', 'Q2'] C1['Q0', 'Q3'] C2['Q1', 'Q3'] C3['Q2', 'Q4'] C4['Q3', 'Q4'] C5['Q3', 'Q5']"},
      {1, 4, "A", "Q0[0, 0] Q1[2, 0] Q2[4, 0] Q3[6, 0]", ""},
      {4, 1, "A", "Q0[0, 0] Q1[1, 1] Q2[0, 2] Q3[1, 3]", "C0['Q0', 'Q1'] C1['Q1', 'Q2'] C2['Q2', 'Q3']"},
      {0, 5, "A", "", ""},
      {-2, 5, "B", "", ""},
  };
  for (const auto& c : cases) {
    const Value lyt = layouts::square_lattice(c.rows, c.cols, c.type);
    EXPECT_EQ(positions_text(lyt), c.positions) << c.rows << "x" << c.cols << c.type;
    EXPECT_EQ(couplers_text(lyt), c.couplers) << c.rows << "x" << c.cols << c.type;
    expect_consistent(lyt);
  }
  // With no type the placement is that of A, and each row becomes one feedline.
  EXPECT_EQ(layouts::square_lattice(2, 3).repr(),
            "{'qubits': {'Q0': {'pos': [0, 0], 'couplers': ['C0'], 'feedline': 'T0'}, "
            "'Q1': {'pos': [2, 0], 'couplers': ['C1', 'C2'], 'feedline': 'T0'}, "
            "'Q2': {'pos': [4, 0], 'couplers': ['C3', 'C4'], 'feedline': 'T0'}, "
            "'Q3': {'pos': [1, 1], 'couplers': ['C0', 'C1'], 'feedline': 'T1'}, "
            "'Q4': {'pos': [3, 1], 'couplers': ['C2', 'C3'], 'feedline': 'T1'}, "
            "'Q5': {'pos': [5, 1], 'couplers': ['C4'], 'feedline': 'T1'}}, "
            "'couplers': {'C0': {'qubits': ['Q0', 'Q3']}, 'C1': {'qubits': ['Q1', 'Q3']}, "
            "'C2': {'qubits': ['Q1', 'Q4']}, 'C3': {'qubits': ['Q2', 'Q4']}, 'C4': {'qubits': ['Q2', 'Q5']}}, "
            "'feedlines': {'T0': {'qubits': ['Q0', 'Q1', 'Q2']}, 'T1': {'qubits': ['Q3', 'Q4', 'Q5']}}}");
  EXPECT_EQ(layouts::square_lattice(0, 3).repr(), "{'qubits': {}, 'couplers': {}, 'feedlines': {}}");
  // Zero columns still create one empty feedline per row, while zero rows leave the feedlines
  // empty.
  EXPECT_EQ(layouts::square_lattice(2, 0).repr(),
            "{'qubits': {}, 'couplers': {}, 'feedlines': {'T0': {'qubits': []}, 'T1': {'qubits': []}}}");
}

TEST(SquareLattice, TwelveRowsOfSixArePlacedAsTheG3Chip) {
  // Twelve rows of six in type A give G3's positions, with 11 * 11 = 121 couplers.
  const Value lattice = layouts::square_lattice(12, 6, "A");
  const Value g3 = layouts::G3::layout();
  EXPECT_EQ(positions_text(lattice), positions_text(g3));
  EXPECT_EQ(lattice["couplers"].size(), 121u);
  // The same qubit pairs, numbered in another order.
  std::set<std::pair<std::string, std::string>> a, b;
  for (const auto& [n, c] : lattice["couplers"].as_dict()) a.emplace(c["qubits"].at(0).str(), c["qubits"].at(1).str());
  for (const auto& [n, c] : g3["couplers"].as_dict()) b.emplace(c["qubits"].at(0).str(), c["qubits"].at(1).str());
  EXPECT_EQ(a, b);
  // Sizes for other shapes: rows x cols qubits, (rows - 1)(2 cols - 1) couplers.
  for (auto [rows, cols] : {std::pair{3, 5}, std::pair{7, 2}, std::pair{1, 1}, std::pair{5, 1}}) {
    // For 3 by 5 that is 15 qubits and 2 * 9 = 18 couplers; a single row gives none.
    const Value l = layouts::square_lattice(rows, cols, "B");
    EXPECT_EQ(l["qubits"].size(), static_cast<std::size_t>(rows * cols));
    EXPECT_EQ(l["couplers"].size(), static_cast<std::size_t>((rows - 1) * (2 * cols - 1)));
  }
}

TEST(G5Layout, FirstAndLastCouplers) {
  const Value lyt = layouts::G5::layout();
  const std::string text = couplers_text(lyt);
  // Each row joins the next through 2*8 - 1 = 15 couplers, so C15 already starts at Q8, the first
  // qubit of row 1.
  EXPECT_EQ(text.substr(0, text.find(" C18[")),
            "C0['Q0', 'Q8'] C1['Q1', 'Q8'] C2['Q1', 'Q9'] C3['Q2', 'Q9'] C4['Q2', 'Q10'] C5['Q3', 'Q10'] "
            "C6['Q3', 'Q11'] C7['Q4', 'Q11'] C8['Q4', 'Q12'] C9['Q5', 'Q12'] C10['Q5', 'Q13'] C11['Q6', 'Q13'] "
            "C12['Q6', 'Q14'] C13['Q7', 'Q14'] C14['Q7', 'Q15'] C15['Q8', 'Q16'] C16['Q8', 'Q17'] C17['Q9', 'Q17']");
  EXPECT_EQ(lyt["couplers"]["C254"].repr(), "{'qubits': ['Q135', 'Q143']}");
  EXPECT_EQ(lyt["qubits"]["Q8"]["couplers"].repr(), "['C0', 'C1', 'C15', 'C16']");
  // G5 is exactly the 18 by 8 type A lattice: 144 qubits and 17 * 15 = 255 couplers.
  EXPECT_EQ(lyt, layouts::square_lattice(18, 8, "A"));
}

TEST(V5Layout, SlotsCouplersAndPositions) {
  const Value lyt = layouts::V5::layout();
  // V5 counts rows from the top: row 0 sits at y = 12 and Q77 to Q83 at y = 1, with odd rows
  // shifted right by one.
  const std::pair<const char*, const char*> positions[] = {{"Q0", "[0, 12]"}, {"Q6", "[12, 12]"}, {"Q7", "[1, 11]"},
                                                           {"Q13", "[13, 11]"}, {"Q77", "[1, 1]"}, {"Q83", "[13, 1]"}};
  for (const auto& [q, pos] : positions) EXPECT_EQ(lyt["qubits"][q]["pos"].repr(), pos) << q;
  // Q7 and Q13, the two ends of row 1, are both on T1.
  EXPECT_EQ(lyt["qubits"]["Q7"]["feedline"].repr(), "'T1'");
  EXPECT_EQ(lyt["qubits"]["Q13"]["feedline"].repr(), "'T1'");
  // C0 to C12 join rows 0 and 1 in both diagonals; C13 to C19 join rows 1 and 2, and C20 already
  // starts at Q14 in row 2.
  const std::pair<const char*, const char*> couplers[] = {
      {"C0", "['Q0', 'Q7']"},   {"C1", "['Q1', 'Q7']"},   {"C2", "['Q1', 'Q8']"},   {"C12", "['Q6', 'Q13']"},
      {"C13", "['Q7', 'Q14']"}, {"C19", "['Q13', 'Q20']"}, {"C20", "['Q14', 'Q21']"}, {"C112", "['Q76', 'Q83']"}};
  for (const auto& [c, qs] : couplers) EXPECT_EQ(lyt["couplers"][c]["qubits"].repr(), qs) << c;
  EXPECT_EQ(lyt["qubits"]["Q0"]["couplers"].repr(), "['C0']");
  EXPECT_EQ(lyt["qubits"]["Q83"]["couplers"].repr(), "['C112']");
  EXPECT_EQ(lyt["pads"].repr(), "{}");
  // Every coupler moves one in x and one row down in y from its first end to its second, and no
  // coupler joins Q7 to Q15.
  for (const auto& [name, c] : lyt["couplers"].as_dict()) {
    const auto& a = lyt["qubits"][c["qubits"].at(0).as_text()]["pos"];
    const auto& b = lyt["qubits"][c["qubits"].at(1).as_text()]["pos"];
    EXPECT_EQ(std::abs(a.at(0).as_int() - b.at(0).as_int()), 1) << name.repr();
    EXPECT_EQ(a.at(1).as_int() - b.at(1).as_int(), 1) << name.repr();
    const auto ends = c["qubits"].repr();
    EXPECT_TRUE(ends != "['Q7', 'Q15']" && ends != "['Q15', 'Q7']") << name.repr();
  }
}
