// The registration table: 50 names in order, their kinds and qubit counts,
// and the six virtual-Z rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"

namespace vz = platform::vuzave;

TEST(Registration, LibHoldsTheFiftyNamesInTableOrder) {
  const auto& lib = korvendal::u3::lib();
  std::vector<std::string> names, decompositions, opaques;
  // Entries are read in registration order and split by kind; every entry that is not a
  // Decomposition counts as an opaque.
  for (const auto& e : lib.entries()) {
    names.push_back(e.name);
    (e.kind == vz::Entry::Kind::Decomposition ? decompositions : opaques).push_back(e.name);
  }
  const std::vector<std::string> table = {
      "R",    "R12",  "R23",  "P",     "U",     "u3",       "u2",       "u1",        "H",       "I",
      "X",    "Y",    "XH",   "Z",     "S",     "-S",       "T",        "-T",        "X/2",     "-X/2",
      "Y/2",  "-Y/2", "Rx",   "Ry",    "W/2",   "-W/2",     "V/2",      "-V/2",      "Rz",      "Cnot",
      "crz",  "Delay", "Barrier", "rfPulse", "fluxPulse", "Pulse", "setBias", "Measure", "Amplify", "CZ",
      "CZ_aw", "CZ_cosh", "CZ_std", "CZ_cos", "CZ_sin", "Reset", "Reset_qc", "Reset_lm", "iSWAP", "CZ_lm"};
  EXPECT_EQ(names, table);
  // 27 decompositions plus 23 opaques account for all fifty entries.
  EXPECT_EQ(decompositions.size(), 27u);
  EXPECT_EQ(opaques.size(), 23u);
  std::size_t two = 0;
  for (const auto& e : lib.entries())
    if (e.kind == vz::Entry::Kind::Decomposition && e.qubits == 2) ++two;
  EXPECT_EQ(two, 2u);  // "Cnot" and "crz"
  EXPECT_EQ(lib.find("Cnot")->qubits, 2u);
  // Names that are close to registered ones, or differ only in case, must not resolve: find
  // returns nullptr.
  for (const char* absent : {"CZ_2", "CZ_", "CZ_1", "measure", "Sdg", "Tdg", "sx", "W2", "delay", "barrier", "U3"})
    EXPECT_EQ(lib.find(absent), nullptr) << absent;
}

TEST(Registration, RulesExistOnlyForTheSixNames) {
  (void)korvendal::u3::lib();
  const auto names = vz::VZ_rule_names();
  for (const char* ruled : {"R", "Pulse", "setBias", "Barrier", "Delay", "Amplify"})
    EXPECT_NE(std::find(names.begin(), names.end(), ruled), names.end()) << ruled;
  // For each lib entry, a rule is found exactly when the name is one of the six.
  for (const auto& e : korvendal::u3::lib().entries()) {
    const bool ruled = e.name == "R" || e.name == "Pulse" || e.name == "setBias" || e.name == "Barrier" ||
                       e.name == "Delay" || e.name == "Amplify";
    EXPECT_EQ(vz::find_VZ_rule(e.name) != nullptr, ruled) << e.name;
  }
}

TEST(Registration, DeclaredArgumentCounts) {
  const auto& lib = korvendal::u3::lib();
  struct Case {
    const char* name;
    std::size_t required, total;
  };
  const Case cases[] = {{"R", 0, 1}, {"P", 1, 1}, {"U", 3, 3}, {"Delay", 1, 1}, {"Barrier", 0, 0},
                        {"Pulse", 2, 2}, {"setBias", 2, 4}, {"Measure", 0, 1}, {"crz", 1, 1}, {"iSWAP", 0, 0}};
  for (const auto& c : cases) {
    const vz::Entry* e = lib.find(c.name);
    ASSERT_NE(e, nullptr) << c.name;
    // A parameter with no fallback counts as required; for example, setBias has 2 required out of
    // 4.
    std::size_t required = 0;
    for (const auto& p : e->params)
      if (!p.fallback) ++required;
    EXPECT_EQ(required, c.required) << c.name;
    EXPECT_EQ(e->params.size(), c.total) << c.name;
  }
}
