// The grouping component's load: element lists from the registry, the
// fallback to the full lists with its one printed line, the groupings of
// the fixed table, retry after a failed load, and a load against the
// measurement server's configuration tree of a 72-qubit chip.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "korvendal/task/razud/utils/in_process_server.hpp"
#include "korvendal/task/vedez/config_api.hpp"
#include "korvendal/task/utils/group/group.hpp"
#include "support/captured_output.hpp"
#include "support/chips.hpp"
#include "support/expect.hpp"
#include "support/registry_store.hpp"

namespace group = korvendal::group;
using base::Value;

namespace {

using test_support::CapturedOutput;

// Names run from first to last inclusive, so names('Q', 2, 71) gives 70 names. first above last
// gives an empty list.
base::List names(char letter, int first, int last) {
  base::List l;
  for (int n = first; n <= last; ++n) l.emplace_back(group::element_name(letter, n));
  return l;
}

// A chip tree from the shared 72-qubit lattice with the lists in use set.
Value chip(const Value& qubits_use, const Value& couplers_use) {
  // Each call copies the shared tree and overwrites the two lists under "measure". A null Value
  // makes that list read back as None.
  Value tree = test_support::lattice72_chip();
  tree.as_dict().at(Value("measure")).as_dict().set(Value("qubits_use"), qubits_use);
  tree.as_dict().at(Value("measure")).as_dict().set(Value("couplers_use"), couplers_use);
  return tree;
}

}  // namespace

// With Q2..Q71 and C0..C99 in use, the deletions are the chip's other names: Q0 and Q1, and the 21
// couplers C100 to C120.
TEST(GroupComponent, KeepsTheListsInUseAndGroupsTheFixedTable) {
  base::List couplers = names('C', 0, 99);
  test_support::ScopedRegistryStore store(chip(Value(names('Q', 2, 71)), Value(couplers)));
  CapturedOutput out;
  const platform::vedez::Registry reg;
  const group::GroupComponent g(reg);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(g.q_del, (group::Names{"Q0", "Q1"}));
  ASSERT_EQ(g.c_del.size(), 21u);
  EXPECT_EQ(g.c_del.front(), "C100");
  EXPECT_EQ(group::to_value(g.q_group_).repr(), "{0: ['Q39', 'Q38'], 1: ['Q32', 'Q43'], 2: ['Q44']}");
  EXPECT_EQ(group::to_value(g.q_g).repr(),
            "{0: ['Q26', 'Q37', 'Q44'], 1: ['Q26', 'Q37', 'Q44'], 2: ['Q31', 'Q39', 'Q50'], 3: ['Q32', 'Q50'], 4: ['Q43']}");
  EXPECT_EQ(group::to_value(g.c_g).repr(),
            "{0: ['C48', 'C57', 'C70'], 1: ['C47', 'C68', 'C71'], 2: ['C58', 'C60', 'C80'], 3: ['C59', 'C81'], 4: ['C69']}");
  // The groupings are those of the plain functions on the same registry.
  EXPECT_EQ(g.qcq_group, group::group_couplers_2qubits(reg, g.q_group_, g.c_del));
  EXPECT_EQ(g.qc_group, group::group_couplers(reg, g.q_group_, g.c_del, group::End::Top));
  EXPECT_EQ(g.qc_group_b, group::group_couplers(reg, g.q_group_, g.c_del, group::End::Bottom));
  // The component groups three times and the three calls above repeat those groupings, each
  // querying once per in-use coupler, giving 2 * 3 * 100.
  EXPECT_EQ(store.queries_ending_with(".qubits"), 2 * 3 * 100u);
}

// Either failure prints the same line and both lists are replaced by the full ones, so nothing is
// deleted.
TEST(GroupComponent, FallsBackToTheFullListsWhenEitherQueryFails) {
  for (const char* failing : {"measure.qubits_use", "measure.couplers_use"}) {
    SCOPED_TRACE(failing);
    test_support::ScopedRegistryStore store(chip(Value(names('Q', 5, 71)), Value(names('C', 0, 9))));
    store.fail_on(failing);
    CapturedOutput out;
    const platform::vedez::Registry reg;
    const group::GroupComponent g(reg);
    EXPECT_EQ(out.text(), "Fail to query qubits_use\n");
    EXPECT_TRUE(g.q_del.empty());  // both lists replaced, also the one that was read
    EXPECT_TRUE(g.c_del.empty());
  }
}

// With qubits_use missing, the fallback list Q0..Q70 lacks the chip's Q71, which becomes the one
// deletion.
TEST(GroupComponent, FullListsMissingNamesGiveTheDeletions) {
  Value tree = chip(Value(), Value());
  tree.as_dict().at(Value("measure")).as_dict().erase(Value("qubits_use"));
  tree.as_dict().at(Value("measure")).as_dict().set(Value("all_qubits"), Value(names('Q', 0, 70)));
  test_support::ScopedRegistryStore store(tree);
  CapturedOutput out;
  const platform::vedez::Registry reg;
  const group::GroupComponent g(reg);
  EXPECT_EQ(out.text(), "Fail to query qubits_use\n");
  EXPECT_EQ(g.q_del, (group::Names{"Q71"}));
}

// A list in use that reads as None fails as a type error. When the full list cannot be read
// either, its error passes out after the fallback line.
TEST(GroupComponent, LoadErrors) {
  using test_support::expect_error;
  {
    test_support::ScopedRegistryStore store(chip(Value(), Value(names('C', 0, 120))));
    expect_error<base::TypeError>([] { group::GroupComponent g{platform::vedez::Registry()}; },
                                  "argument of type 'NoneType' is not iterable");
  }
  {
    test_support::ScopedRegistryStore store(chip(Value(names('Q', 0, 71)), Value(names('C', 0, 120))));
    store.fail_on("measure.qubits_use");
    store.fail_on("measure.all_qubits");
    CapturedOutput out;
    expect_error<base::RuntimeError>([] { group::GroupComponent g{platform::vedez::Registry()}; },
                                     "store unreachable for measure.all_qubits");
    EXPECT_EQ(out.text(), "Fail to query qubits_use\n");
  }
}

// A load that throws is not kept, so the next call loads again from the working store and later
// calls return that same object. Resetting at both ends keeps the cached component out of other
// tests.
TEST(GroupComponent, ProcessComponentRetriesAfterAFailedLoad) {
  group::testing::reset_group_component();
  test_support::ScopedRegistryStore store(chip(Value(names('Q', 0, 71)), Value(names('C', 0, 120))));
  store.fail_on("measure.qubits_use");
  store.fail_on("measure.all_qubits");
  CapturedOutput out;
  EXPECT_THROW(group::group_component(), base::RuntimeError);
  {
    test_support::ScopedRegistryStore working(chip(Value(names('Q', 1, 71)), Value(names('C', 0, 120))));
    const group::GroupComponent& g = group::group_component();
    EXPECT_EQ(g.q_del, (group::Names{"Q0"}));
    EXPECT_EQ(&g, &group::group_component());  // loaded once
  }
  group::testing::reset_group_component();
}

// The lists in use live in the measurement server's configuration tree and
// the registry reaches it through the registry module "utils.config_api".
class OverTheServer : public ::testing::Test {
 protected:
  // Loads the component against a server holding `tree`.
  void load(const Value& tree) {
    // The config API in use is saved before binding so that TearDown can restore it. The binding
    // comes before the component is built, because its constructor queries through it. Only the
    // construction's output is captured.
    server_ = std::make_unique<kvtest::RazudServer>(tree.as_dict());
    saved_ = platform::vedez::current_config_api();
    korvendal::vedez::bind_config_api("utils.config_api");  // as a planning program binds it
    CapturedOutput out;
    component_ = std::make_unique<group::GroupComponent>(reg_);
    printed_ = out.text();
  }
  void TearDown() override {
    // saved_ has no query_config when load never ran, and nothing is restored then.
    if (saved_.query_config) platform::vedez::set_config_api(std::move(saved_));
  }
  // Counts the server's query calls whose key ends in ".qubits".
  std::size_t pair_queries() const {
    std::size_t n = 0;
    for (const Value& call : server_->core->calls())
      if (call.at(0).as_text() == "query" && call.at(1).at(0).as_text().ends_with(".qubits")) ++n;
    return n;
  }

  std::unique_ptr<kvtest::RazudServer> server_;
  platform::vedez::ConfigApi saved_;
  platform::vedez::Registry reg_;
  std::unique_ptr<group::GroupComponent> component_;
  std::string printed_;
};

TEST_F(OverTheServer, ListsInUseAndOneQueryPerCouplerAndGrouping) {
  base::List couplers = names('C', 0, 120);
  // C57 is erased before C3 because erasing index 3 first would move C57 to index 56.
  couplers.erase(couplers.begin() + 57);  // C57
  couplers.erase(couplers.begin() + 3);   // C3
  load(chip(Value(names('Q', 0, 70)), Value(couplers)));
  const group::GroupComponent& g = *component_;
  EXPECT_EQ(printed_, "");
  EXPECT_EQ(g.q_del, (group::Names{"Q71"}));
  EXPECT_EQ(g.c_del, (group::Names{"C3", "C57"}));
  // One query per coupler in use per grouping: 3 * 119 = 357.
  EXPECT_EQ(pair_queries(), 3 * (121 - g.c_del.size()));
  EXPECT_EQ(g.qcq_group, group::group_couplers_2qubits(reg_, g.q_group_, g.c_del));
}

TEST_F(OverTheServer, FailingListInUseFallsBackOnce) {
  // With qubits_use missing, both lists are replaced by the full ones. So even the couplers list
  // without C120 yields no deletions, and all 121 couplers are queried three times.
  Value tree = chip(Value(), Value(names('C', 0, 119)));
  tree["measure"].as_dict().erase(Value("qubits_use"));
  load(tree);
  EXPECT_EQ(printed_, "Fail to query qubits_use\n");
  EXPECT_TRUE(component_->q_del.empty());
  EXPECT_TRUE(component_->c_del.empty());  // the full lists replace both
  EXPECT_EQ(pair_queries(), 3 * 121u);
}
