// popfromx, group_qubit, createAllcouplers and the coupler groupings on the
// worked example: golden texts of the results and the error table.
#include "korvendal/task/utils/group/group.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/errors.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"
#include "support/registry_store.hpp"

namespace group = korvendal::group;
using base::Value;

namespace {

// "call -> result" or "call -> Kind: message", one line per case.
std::string line(const std::string& call, const std::function<std::string()>& fn) {
  // The call runs inside the try, so a base::Error it throws becomes that case's golden line
  // through formatted(). Exceptions of any other type escape and fail the test.
  try {
    return call + " -> " + fn() + "\n";
  } catch (const base::Error& e) {
    return call + " -> " + e.formatted() + "\n";
  }
}

// The worked example's registry: C0 to C5 and their qubit pairs.
Value worked_example_tree() {
  const char* pairs[6][2] = {{"Q6", "Q0"}, {"Q0", "Q7"}, {"Q7", "Q1"}, {"Q1", "Q8"}, {"Q2", "Q8"}, {"Q12", "Q6"}};
  base::Dict tree;
  // Keys run from C0 to C5. Each value is a dict whose "qubits" entry lists the two names in the
  // order given in pairs.
  for (int k = 0; k < 6; ++k)
    tree.set(Value(group::element_name('C', k)), base::dict({{"qubits", base::list({pairs[k][0], pairs[k][1]})}}));
  return Value(std::move(tree));
}

// Lists C6 through C120, which is 115 names. Passed as c_del, it leaves only C0 to C5 to be
// queried, and those are exactly the couplers that worked_example_tree holds.
group::Names from_c6() {
  group::Names c_del;
  for (int n = 6; n <= 120; ++n) c_del.push_back(group::element_name('C', n));
  return c_del;
}

}  // namespace

// The cases mix ints, a list, a tuple, an array, zero and negative steps, a zero x, and
// unsupported set, dict and float inputs. Every result or error text is compared against the
// golden file, so a changed error message fails the test just as a changed result does.
TEST(Popfromx, Cases) {
  const std::pair<Value, Value> cases[] = {
      {12, 3}, {5, 2}, {2, 3}, {base::list({"a", "b", "c"}), 2}, {base::tuple({"Q1", "Q2", "Q3", "Q4"}), 1},
      {Value(base::Array::real({0.5, 1.5, 2.5}, {3})), 2}, {7, 0}, {7, -1}, {0, 2},
      {Value(base::Set{Value(1)}), 2}, {base::dict({{"a", 1}}), 2}, {1.5, 2},
  };
  std::string out;
  for (const auto& [x, step] : cases)
    out += line("popfromx(" + x.repr() + ", " + step.repr() + ")", [&] { return group::popfromx(x, step).repr(); });
  test_support::expect_golden("korvendal/task/utils/group/golden/popfromx.txt", out);
}

TEST(GroupQubit, DefaultsAndExamples) {
  using group::Axis;
  std::string out;
  // to_value turns each grouping into a Value, so the golden text holds its repr.
  out += line("group_qubit()", [] { return group::to_value(group::group_qubit()).repr(); });
  out += line("group_qubit(4, 4, 2, 2, ['Q7'])",
              [] { return group::to_value(group::group_qubit(std::int64_t{4}, std::int64_t{4}, 2, 2, {"Q7"})).repr(); });
  out += line("group_qubit(3, 2, 1, 1)",
              [] { return group::to_value(group::group_qubit(std::int64_t{3}, std::int64_t{2}, 1, 1)).repr(); });
  out += line("group_qubit((0, 1), (2, 5), 1, 1)", [] {
    return group::to_value(group::group_qubit(Axis(std::vector<std::int64_t>{0, 1}),
                                              Axis(std::vector<std::int64_t>{2, 5}), 1, 1))
        .repr();
  });
  out += line("group_qubit(2, 2, 3, 1)",
              [] { return group::to_value(group::group_qubit(std::int64_t{2}, std::int64_t{2}, 3, 1)).repr(); });
  out += line("group_qubit(2, 2, 1, 1, ['Q0', 'Q1', 'Q6', 'Q7'])", [] {
    return group::to_value(group::group_qubit(std::int64_t{2}, std::int64_t{2}, 1, 1, {"Q0", "Q1", "Q6", "Q7"}))
        .repr();
  });
  out += line("group_qubit(12, 6, 0, 3)",
              [] { return group::to_value(group::group_qubit(std::int64_t{12}, std::int64_t{6}, 0, 3)).repr(); });
  // Only the thirteenth group of this call is recorded, converted to a base::List so it prints
  // like the other results.
  out += line("group_qubit(13, 6, 1, 13)[12]", [] {
    const auto last = group::group_qubit(std::int64_t{13}, std::int64_t{6}, 1, 13)[12];
    return Value(base::List(last.begin(), last.end())).repr();
  });
  test_support::expect_golden("korvendal/task/utils/group/golden/group_qubit.txt", out);
}

TEST(CreateAllcouplers, NamesAndErrors) {
  // With nothing deleted there are 121 names. Deleting C3 and C0 leaves 119, and the rest keep
  // their order, so the list starts C1, C2, C4, C5.
  EXPECT_EQ(group::createAllcouplers().size(), 121u);
  const group::Names some = group::createAllcouplers({"C3", "C0"});
  EXPECT_EQ(some.size(), 119u);
  EXPECT_EQ(group::Names(some.begin(), some.begin() + 4), (group::Names{"C1", "C2", "C4", "C5"}));
  std::string out;
  // Covers a duplicate name, a name past C120, a qubit name and a lower-case name. Each outcome,
  // either a count or an error, is written to the golden text.
  for (const group::Names& c_del : {group::Names{"C3", "C3"}, group::Names{"C121"}, group::Names{"Q1"},
                                    group::Names{"c1"}}) {
    base::List l(c_del.begin(), c_del.end());
    out += line("createAllcouplers(" + Value(l).repr() + ")",
                [&] { return std::to_string(group::createAllcouplers(c_del).size()) + " names"; });
  }
  test_support::expect_golden("korvendal/task/utils/group/golden/createAllcouplers_errors.txt", out);
}

TEST(CouplerGrouping, WorkedExample) {
  // The store serves the tree to the Registry constructed after it and logs every key it is asked
  // for. Both must live for the whole test.
  test_support::ScopedRegistryStore store(worked_example_tree());
  const platform::vedez::Registry reg;
  const group::QubitGroups q_group{{"Q0", "Q2"}, {"Q1", "Q6"}, {"Q12"}};
  const group::Names c_del = from_c6();
  std::string out;
  // The three groupings share the one store, so its log records all three calls one after another.
  out += "group_couplers top -> " + group::to_value(group::group_couplers(reg, q_group, c_del, "top")).repr() + "\n";
  out += "group_couplers bottom -> " + group::to_value(group::group_couplers(reg, q_group, c_del, "bottom")).repr() +
         "\n";
  out += "group_couplers_2qubits -> " + group::to_value(group::group_couplers_2qubits(reg, q_group, c_del)).repr() +
         "\n";
  test_support::expect_golden("korvendal/task/utils/group/golden/coupler_worked_example.txt", out);
  // One query per listed coupler and call, in list order.
  EXPECT_EQ(store.log(), (std::vector<std::string>{"C0.qubits", "C1.qubits", "C2.qubits", "C3.qubits", "C4.qubits",
                                                   "C5.qubits", "C0.qubits", "C1.qubits", "C2.qubits", "C3.qubits",
                                                   "C4.qubits", "C5.qubits", "C0.qubits", "C1.qubits", "C2.qubits",
                                                   "C3.qubits", "C4.qubits", "C5.qubits"}));
}

TEST(CouplerGrouping, EndsGroupsAndRepeatedQubits) {
  test_support::ScopedRegistryStore store(worked_example_tree());
  const platform::vedez::Registry reg;
  const group::Names c_del = from_c6();
  // A misspelt end counts as bottom.
  EXPECT_EQ(group::group_couplers(reg, {{"Q6"}}, c_del, "Top"), group::group_couplers(reg, {{"Q6"}}, c_del, "bottom"));
  // An empty mapping still queries every listed coupler.
  const auto before = store.log().size();
  // Both calls still go through every coupler that c_del leaves in, even with no groups.
  EXPECT_TRUE(group::group_couplers(reg, {}, c_del).empty());
  EXPECT_TRUE(group::group_couplers_2qubits(reg, {}, c_del).empty());
  // Six couplers (C0 to C5) times the two calls above gives 12 queries.
  EXPECT_EQ(store.log().size() - before, 12u);
  // A group listed twice takes the qubit's first and then its next coupler.
  EXPECT_EQ(group::to_value(group::group_couplers(reg, {{"Q0"}, {"Q0"}}, c_del)).repr(),
            "{0: ['Q0', 'C0'], 1: ['Q0', 'C1'], 2: [], 3: []}");
}

TEST(CouplerGrouping, Errors) {
  using test_support::expect_error;
  // C0 has a qubit name that is not a number, and C1 lists only one qubit.
  test_support::ScopedRegistryStore store(base::dict({{"C0", base::dict({{"qubits", base::list({"Q0", "Qx"})}})},
                                                      {"C1", base::dict({{"qubits", base::list({"Q0"})}})}}));
  const platform::vedez::Registry reg;
  // c_del names the couplers to skip. Deleting C0 from the full list skips everything but C0, so
  // only C0 is queried, and all_but_1 likewise queries only C1.
  group::Names all_but_0 = group::createAllcouplers({"C0"});
  group::Names all_but_1 = group::createAllcouplers({"C1"});
  expect_error<base::ValueError>([&] { group::group_couplers(reg, {}, all_but_0); },
                                 "invalid literal for int() with base 10: 'x'");
  expect_error<base::ValueError>([&] { group::group_couplers(reg, {}, all_but_1); },
                                 "the qubits of C1 must be a list of at least two names, not ['Q0']");
  // Deleting nothing means skipping all 121 couplers. None is queried, and the code reaches max()
  // with nothing to compare.
  expect_error<base::ValueError>([&] { group::group_couplers(reg, {}, group::createAllcouplers()); },
                                 "max() arg is an empty sequence");
  // Only C2 is left in, and the store has no C2, so reading its qubits fails with that key.
  expect_error<base::KeyError>([&] { group::group_couplers_2qubits(reg, {}, group::createAllcouplers({"C2"})); },
                               "'C2.qubits'");
}
