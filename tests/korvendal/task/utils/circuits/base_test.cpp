/*
 * Tests the base circuit helpers: create_circuit's bias circuit, the qubit and coupler lists read
 * from the registry, get_sorted_pairs's ordering of couplings by drive frequency, and
 * solve_decoupling_frequency on scalars and arrays. The RegistryChip fixture points the config API
 * at a fresh MemoryStore for each test and puts the previous API back on teardown, so entries
 * written in one test never reach another. The SortedPairs and DecouplingFrequency tests need no
 * registry. They pass a ConfigGetter lambda over a literal dict, which also lets a test record the
 * keys that are asked.
 */
#include "korvendal/task/utils/circuits/base.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "korvendal/task/razud/lib/config.hpp"
#include "support/env.hpp"

using namespace korvendal::circuits;
using namespace korvendal::circuits::base_module;
using base::Value;
using platform::vedez::MemoryStore;

namespace {

class RegistryChip : public ::testing::Test {
 protected:
  // The system installs its configuration lookup into the workflow
  // framework's stand-in at start (the registry's start-up does).
  RegistryChip() { korvendal::config::install_workflow_lookup(); }
  // Declared first, so it is built before the store and the API swap and destroyed after them.
  test_support::IsolatedConfig config;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  // The setter returns the API it replaces; keeping it lets the destructor restore it. Being
  // declared after store, it runs once the store exists.
  platform::vedez::ConfigApi previous = platform::vedez::set_config_api(MemoryStore::api(store));
  // The destructor body runs before members are destroyed, so the old API is back before the store
  // goes away.
  ~RegistryChip() override { platform::vedez::set_config_api(previous); }
};

}  // namespace

TEST_F(RegistryChip, CreatesTheStandAloneBiasCircuit) {
  // The coupler statement's target is this stored pair; without it C0 could not be placed.
  store->update("C0.qubits", base::list({"Q0", "Q1"}));
  // C9 is not in the coupler list, so its text value is never read as a bias. Q1 has no entry and
  // gets bias 0. The delay argument 1.0 shows up as the closing Delay of 1.1 on each qubit.
  EXPECT_EQ(create_circuit({{"Q0", Value(0.1)}, {"C0", Value(0.3)}, {"C9", Value("never read")}}, 1.0,
                           Names{"Q0", "Q1"}, Names{"C0"})
                .repr(),
            "[('!path', '~/workflows'), ('!arch', 'utils.arch:veyra'), ('!import', 'utils.libs.u3', 'lib'), "
            "(('Delay', -0.1), 'Q0'), (('Delay', -0.1), 'Q1'), (('setBias', 'Z', 0.1), 'Q0'), "
            "(('setBias', 'Z', 0), 'Q1'), (('setBias', 'coupler.Z', 0.3), ('Q0', 'Q1')), (('Delay', 1.1), 'Q0'), "
            "(('Delay', 1.1), 'Q1')]");
  // The architecture is read from VEDEZ_ARCH at each call. Empty inputs leave only the three
  // directives.
  config.env().set("VEDEZ_ARCH", "utils.arch:s11");
  EXPECT_EQ(create_circuit({}, 0.0, Names{}, Names{}).repr(),
            "[('!path', '~/workflows'), ('!arch', 'utils.arch:s11'), ('!import', 'utils.libs.u3', 'lib')]");
}

TEST_F(RegistryChip, ListsElementsByTheFirstLetterOfTheRegistrysNames) {
  // Insertion order matters here: the lists below keep it rather than sorting.
  store->update("Q1.x", 1);
  store->update("C0.qubits", base::list({"Q1", "Q0"}));
  store->update("q2.x", 1);
  store->update("Q0.x", 1);
  store->update("Couplers_note.x", 1);
  store->update("measure.x", 1);
  // Only names starting with an upper-case Q count, so q2 and measure are left out, and the order
  // is Q1 then Q0 as stored.
  EXPECT_EQ(get_all_qubits(), (Names{"Q1", "Q0"}));
  // Any name starting with C counts as a coupler, including Couplers_note.
  EXPECT_EQ(get_all_couplers(), (Names{"C0", "Couplers_note"}));
  // Lists taken from the registry when not given; an empty list is a list.
  store->remove("Couplers_note");
  // The qubit list is given as empty and stays empty, so no qubit statements appear. The couplers
  // come from the registry, which leaves C0, placed on its stored pair ('Q1', 'Q0').
  EXPECT_EQ(create_circuit({}, 0.0, Names{}).repr(),
            "[('!path', '~/workflows'), ('!arch', 'utils.arch:veyra'), ('!import', 'utils.libs.u3', 'lib'), "
            "(('setBias', 'coupler.Z', 0), ('Q1', 'Q0'))]");
  // Qubits come from the registry (Q1, Q0) and couplers are given empty. That is 3 directives plus
  // 3 statements per qubit (Delay, setBias, Delay), so 3 + 3 * 2 = 9.
  EXPECT_EQ(create_circuit({{"Q1", Value()}}, 0.0, std::nullopt, Names{}).size(), 3u + 3 * 2);
  store->update("C5.qubits", Value());
  // With every list left to the registry, C5's null qubit list is read and refused.
  EXPECT_THROW(create_circuit(), base::TypeError);
}

// Each result row is (coupler, higher-frequency qubit, lower one, the calibrated CZ order's two
// qubits, their two frequencies). For C3, Q2 at 5.1e9 is above Q10 at 4.8e9, and 'Q2_Q10' in
// gate.CZ supplies the fourth and fifth places.
TEST(SortedPairs, OrdersEachCouplingByDriveFrequency) {
  const Value config = base::literal_eval(
      "{'gate.CZ': {'Q2_Q10': {}, 'Q5_Q4': {}}, 'C3.qubits': ['Q10', 'Q2'],"
      " 'gate.R.Q10.params.frequency': 4.8e9, 'gate.R.Q2.params.frequency': 5.1e9,"
      " 'gate.R.Q5.params.frequency': 4.6e9, 'gate.R.Q4.params.frequency': 4.6e9}");
  std::vector<std::string> asked;
  // Records every key asked, so the test can check what is read first and how often.
  ConfigGetter cfg = [&](const std::string& key) {
    asked.push_back(key);
    return config.as_dict().at(Value(key));
  };
  // A coupler name is resolved through its ".qubits" entry; a tuple of qubits has no coupler and
  // gets None. The qubit list comes back sorted by number (Q2, Q4, Q5, Q10), not by text.
  EXPECT_EQ(get_sorted_pairs(cfg, base::list({"C3", base::tuple({"Q5", "Q4"})})).to_value().repr(),
            "([('C3', 'Q2', 'Q10', 'Q2', 'Q10', 5100000000.0, 4800000000.0), "
            "(None, 'Q5', 'Q4', 'Q5', 'Q4', 4600000000.0, 4600000000.0)], "
            "['Q2', 'Q4', 'Q5', 'Q10'], [None, 'C3'])");
  EXPECT_EQ(asked.front(), "gate.CZ");
  asked.clear();
  EXPECT_EQ(get_sorted_pairs(cfg, base::list({})).to_value().repr(), "([], [], [])");
  // Even an empty item list reads gate.CZ, and nothing else.
  EXPECT_EQ(asked, std::vector<std::string>{"gate.CZ"});

  // A lookup that answers names the coupler; one that fails gives none.
  auto lookup = [](const std::string& a, const std::string&) -> std::string {
    if (a == "Q5") return "C7";
    throw base::KeyError("no coupler");
  };
  // The two orders of Q5 and Q4 give one coupler from the lookup and one None. The repeated C3
  // appears once in the coupler list.
  const auto with = get_sorted_pairs(cfg, base::list({base::list({"Q5", "Q4"}), base::list({"Q4", "Q5"}), "C3", "C3"}),
                                     lookup);
  EXPECT_EQ(with.to_value().at(2).repr(), "[None, 'C3', 'C7']");
  // Q4 and Q5 are both at 4.6e9.
  EXPECT_EQ(with.pairs[1].q_hi, "Q4");  // equal frequencies: the first of the pair
  // q1 follows the calibrated 'Q5_Q4' order, not the order the pair was given in.
  EXPECT_EQ(with.pairs[1].q1.value(), "Q5");
  EXPECT_EQ(with.to_value().at(1).repr(), "['Q2', 'Q4', 'Q5', 'Q10']");
}

// Both orders of Q1 and Q2 are calibrated here. The result puts Q2, Q1 in the calibrated places.
// Q10 and Q9 have no gate.CZ entry and get None there.
TEST(SortedPairs, PrefersTheFirstCalibratedOrderAndSortsByNumber) {
  const Value config = base::literal_eval(
      "{'gate.CZ': ['Q1_Q2', 'Q2_Q1'], 'gate.R.Q1.params.frequency': 5, 'gate.R.Q2.params.frequency': 4,"
      " 'gate.R.Q10.params.frequency': 4, 'gate.R.Q9.params.frequency': 4}");
  ConfigGetter cfg = [&](const std::string& key) { return config.as_dict().at(Value(key)); };
  const auto r = get_sorted_pairs(cfg, base::list({base::tuple({"Q2", "Q1"}), base::tuple({"Q10", "Q9"})}));
  // Q9 sorts before Q10 by number. With equal frequencies the first of the pair, Q10, is taken as
  // the higher one.
  EXPECT_EQ(r.to_value().repr(),
            "([(None, 'Q1', 'Q2', 'Q2', 'Q1', 5, 4), (None, 'Q10', 'Q9', None, None, 4, 4)], "
            "['Q1', 'Q2', 'Q9', 'Q10'], [None])");
}

TEST(SortedPairs, NamesWhatIsWrong) {
  const Value config = base::literal_eval(
      "{'gate.CZ': {}, 'gate.R.Qa1.params.frequency': 1, 'gate.R.Q1.params.frequency': 2, 'C1.qubits': ['Q1'],"
      " 'gate.R.Q2.params.frequency': None}");
  ConfigGetter cfg = [&](const std::string& key) { return config.as_dict().at(Value(key)); };
  struct Case {
    Value items;
    const char* error;
  };
  // One case for each refusal: a name with no number, a coupler with one qubit, a None frequency
  // that cannot be compared, and a one-name pair. Each message begins with its error type.
  const Case cases[] = {
      {base::list({base::tuple({"Qa1", "Q1"})}),
       "ValueError: get_sorted_pairs: qubit name 'Qa1' has no number after its first letter"},
      {base::list({"C1"}), "ValueError: get_sorted_pairs: \"C1.qubits\" must hold exactly two qubit names, got ['Q1']"},
      {base::list({base::tuple({"Q1", "Q2"})}),
       "TypeError: get_sorted_pairs: the drive frequencies of 'Q1' and 'Q2' cannot be compared (2 and None)"},
      {base::list({base::tuple({"Q1"})}),
       "ValueError: get_sorted_pairs: the pair ('Q1',) must hold exactly two qubit names, got ('Q1',)"},
  };
  for (const auto& c : cases) {
    try {
      get_sorted_pairs(cfg, c.items);
      // Reached only if nothing was thrown; it prints the items that were wrongly accepted.
      ADD_FAILURE() << c.items.repr();
    } catch (const base::Error& e) {
      EXPECT_EQ(e.formatted(), c.error);
    }
  }
  // A None gate.CZ passes for an empty list. It throws TypeError once a pair has to be looked up.
  const Value no_cz = base::literal_eval("{'gate.CZ': None, 'gate.R.Q1.params.frequency': 1}");
  ConfigGetter bare = [&](const std::string& key) { return no_cz.as_dict().at(Value(key)); };
  EXPECT_NO_THROW(get_sorted_pairs(bare, base::list({})));
  EXPECT_THROW(get_sorted_pairs(bare, base::list({base::tuple({"Q1", "Q1"})})), base::TypeError);
}

TEST(DecouplingFrequency, MatchesTheWorkedValues) {
  struct Case {
    double w1, w2, k, expected, tolerance;
  };
  // What the cases show: equal w with k = 1.2 gives 6.0 (5 * 1.2); k = 0.8 gives 5.0 rather than
  // 4.0; k = 1 gives exactly 5.0. Swapping w1 and w2 changes nothing, and neither does the sign of
  // k. Scaling w by 1e9 scales the result by 1e9. With k = 0 the result is sqrt((9 + 16) / 2).
  const Case cases[] = {
      {5.0, 5.0, 1.2, 6.0, 1e-12},      {5.0, 5.0, 0.8, 5.0, 1e-12},       {4.5, 5.0, 1.2, 5.77392, 1e-5},
      {5.0, 4.5, 1.2, 5.77392, 1e-5},   {4.5e9, 5.0e9, 1.2, 5.77392e9, 1e4}, {3.0, 4.0, 0.0, std::sqrt(12.5), 1e-12},
      {5.0, 5.0, 1.0, 5.0, 0.0},        {5.0, 5.0, -1.2, 6.0, 1e-12},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(solve_decoupling_frequency(c.w1, c.w2, c.k), c.expected, c.tolerance) << c.w1 << " " << c.w2 << " " << c.k;
}

TEST(DecouplingFrequency, NeverGivesNaNNearTheDegeneratePoint) {
  // w1 ~ w2 and k ~ 1: the subtracting form's inner radicand rounds below zero here.
  for (double dw : {0.0, 1e-9, 1e-7, 1e-3})
    for (double dk : {0.0, 1e-15, 1e-12, 1e-9, -1e-12})
      for (double w : {5.0, 4.37e9, 6.123456789e9}) {
        // The second frequency is w raised by the relative step dw, and k sits dk away from 1.
        const double f = solve_decoupling_frequency(w, w + dw * w, 1.0 + dk);
        EXPECT_FALSE(std::isnan(f)) << w << " " << dw << " " << dk;
        // The result stays within 0.2% of w.
        EXPECT_NEAR(f, w, 2e-3 * w);
      }
}

TEST(DecouplingFrequency, WorksElementByElementOnArrays) {
  // A scalar paired with an array is applied to each element, giving an array.
  const Value r = solve_decoupling_frequency(Value(base::Array::real({5.0, 4.5})), Value(5.0), Value(1.2));
  ASSERT_TRUE(r.is_array());
  EXPECT_NEAR(r.as_array().reals()[0], 6.0, 1e-12);
  EXPECT_NEAR(r.as_array().reals()[1], 5.77392, 1e-5);
  // Integer inputs still give a real 5.0.
  EXPECT_EQ(solve_decoupling_frequency(Value(5), Value(5), Value(1)), Value(5.0));
  EXPECT_THROW(solve_decoupling_frequency(Value("5"), Value(5), Value(1)), base::TypeError);
  // Arrays of different lengths are a ValueError, not a TypeError.
  EXPECT_THROW(solve_decoupling_frequency(Value(base::Array::real({1.0, 2.0})), Value(base::Array::real({1.0})),
                                          Value(1)),
               base::ValueError);
}
