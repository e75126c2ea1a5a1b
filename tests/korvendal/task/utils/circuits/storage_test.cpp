// How statements hold their parts: instruction arguments in place or on the
// heap, targets in their several forms, and the query keys the builders
// write for element names of every length.
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvendal/task/utils/circuits/circuits.hpp"
#include "support/fixture_context.hpp"

using namespace korvendal::circuits;
using base::Value;

namespace {

// A text long enough to live on the heap. (Appending, rather than
// concatenating temporaries, keeps GCC 12's -Wrestrict quiet.)
std::string long_text(const std::string& head, std::size_t n, char fill) {
  std::string s = head;
  s.append(n, fill);
  return s;
}

std::vector<Value> values(int n) {
  std::vector<Value> v;
  for (int i = 0; i < n; ++i) v.emplace_back(i % 2 ? Value(long_text(std::to_string(i), 20, 'x')) : Value(i));
  return v;
}

}  // namespace

TEST(Args, HoldsAnyNumberOfValuesLikeAVector) {
  for (int n = 0; n <= 7; ++n) {
    SCOPED_TRACE(n);
    const std::vector<Value> expected = values(n);
    Args a(expected);
    ASSERT_EQ(a.size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(std::equal(a.begin(), a.end(), expected.begin(), expected.end()));

    Args grown;
    for (const auto& v : expected) grown.push_back(v);
    EXPECT_EQ(grown, a);

    Args copy = a;
    Args moved = std::move(copy);
    EXPECT_EQ(moved, a);
    EXPECT_TRUE(copy.empty());  // a moved-from Args is left empty
    copy = moved;
    copy.emplace_back("extra");
    EXPECT_EQ(copy.size(), a.size() + 1);
    EXPECT_EQ(moved, a);  // the copy is independent

    Args assigned = values(7);
    assigned = std::move(moved);
    EXPECT_EQ(assigned, a);
  }
}

TEST(Args, AppendsItsOwnValueWhileMovingToTheHeap) {
  Args a{Value("first value, long enough to live on the heap"), Value(2), Value(3)};
  a.push_back(a[0]);  // the fourth value moves every value to the heap
  a.push_back(a[3]);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[3], Value("first value, long enough to live on the heap"));
  EXPECT_EQ(a[4], a[0]);
}

// Each kind of value reads back as the same kind and value, whether it is
// held in place (numbers, names of up to 14 bytes) or boxed, through copies,
// moves and a move to the heap.
TEST(Args, EveryKindReadsBackAsGiven) {
  const std::vector<Value> given{Value(),
                                 Value(true),
                                 Value(-7),
                                 Value(2.5),
                                 Value(-0.0),
                                 Value(""),
                                 Value(std::string(14, 'n')),
                                 Value(std::string(15, 'n')),
                                 Value(std::complex<double>(1, -2)),
                                 base::tuple({1, "Q0"}),
                                 Value(std::string("a\0b", 3))};
  Args a;
  for (const Value& v : given) a.push_back(v);
  const Args copy = a;
  Args moved = Args(a);
  const Args taken = std::move(moved);
  for (const Args* args : std::vector<const Args*>{&a, &copy, &taken}) {
    ASSERT_EQ(args->size(), given.size());
    for (std::size_t k = 0; k < given.size(); ++k) {
      SCOPED_TRACE(given[k].repr());
      EXPECT_EQ((*args)[k].kind(), given[k].kind());
      EXPECT_EQ((*args)[k].repr(), given[k].repr());
      EXPECT_TRUE(args->equals(k, given[k]));
    }
  }
  EXPECT_EQ(a, taken);
}

TEST(Instruction, CopiesTheirWithClause) {
  Instruction measure = Instruction::call("Measure", {Value(0)}, WithClause{{{"amp", Value(0.1)}}});
  const Instruction copy = measure;
  measure.with->params[0].second = Value(0.2);
  EXPECT_EQ(copy.with->params[0].second, Value(0.1));
  EXPECT_NE(copy, measure);
  measure.with.reset();
  EXPECT_EQ(measure.to_value().repr(), "('Measure', 0)");
  EXPECT_EQ(copy.to_value().repr(), "('Measure', 0, ('with', ('param:amp', 0.1)))");
}

TEST(Args, ComparesWithPythonsEquality) {
  EXPECT_EQ(Args({Value(1), Value(true)}), Args({Value(1.0), Value(1)}));
  EXPECT_NE(Args({Value(1)}), Args({Value(1), Value(1)}));
  EXPECT_NE(Args({Value("1")}), Args({Value(1)}));
}

TEST(Target, EveryFormOfATupleReadsComparesAndPrintsAlike) {
  const std::string long_a(40, 'a');
  struct Case {
    Target target;
    Names names;
  };
  const std::vector<Case> cases = {
      {Target(Names{"Q0", "Q1"}), {"Q0", "Q1"}},
      {Target("Q0", "Q1"), {"Q0", "Q1"}},
      {Target(std::make_shared<const Names>(Names{"Q0", "Q1"})), {"Q0", "Q1"}},
      {Target(long_a, "Q1"), {long_a, "Q1"}},  // too long to sit side by side
      {Target("", ""), {"", ""}},
      {Target(std::shared_ptr<const Names>()), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.to_value().repr());
    EXPECT_TRUE(c.target.is_tuple());
    EXPECT_EQ(c.target.names(), c.names);
    EXPECT_EQ(&c.target.names(), &c.target.names());  // made once, then kept
    ASSERT_EQ(c.target.size(), c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(c.target.at(i), c.names[i]);
    EXPECT_EQ(c.target, Target(c.names));
    EXPECT_EQ(c.target.to_value(), Target(c.names).to_value());
    const Target copy = c.target;
    EXPECT_EQ(copy, c.target);
    EXPECT_EQ(copy.names(), c.names);
  }
  EXPECT_EQ(Target("Q0", "Q1").to_value().repr(), "('Q0', 'Q1')");
  EXPECT_NE(Target("Q0", "Q1"), Target("Q1", "Q0"));
  EXPECT_NE(Target("Q0", "Q1"), Target(Names{"Q0"}));
  EXPECT_NE(Target("Q0", "Q1"), Target("Q0"));
  EXPECT_EQ(Target("Q0"), Target(std::string("Q0")));
}

TEST(Target, ListsThePairsNamesOnceForSeveralThreads) {
  for (int round = 0; round < 50; ++round) {
    const Target t = Target("Q10", "Q11");
    std::vector<const Names*> seen(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &t.names(); });
    for (auto& th : threads) th.join();
    for (const Names* n : seen) {
      EXPECT_EQ(n, seen[0]);
      EXPECT_EQ(*n, (Names{"Q10", "Q11"}));
    }
  }
}

TEST(QueryKeys, AreWrittenExactlyForNamesOfEveryLength) {
  // Element names from 1 to 100 characters: the keys cross every word
  // boundary of the builders' key buffer and, at the end, outgrow it.
  base::Dict tree;
  std::vector<std::string> names;
  for (std::size_t n = 1; n <= 100; ++n) {
    std::string name = long_text("C", n - 1, static_cast<char>('a' + n % 26));
    names.push_back(name);
    tree.set(Value(name), base::dict({{"biaslst", base::dict({{"idle_bias", Value(static_cast<double>(n))}})},
                                      {"qubits", base::list({name + "_lo", name + "_hi"})}}));
  }
  test_support::FixtureContext ctx{Value(std::move(tree))};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ctx.reset_counts();
    EXPECT_EQ(query_idle_bias(ctx, names[i]), Value(static_cast<double>(i + 1)));
    EXPECT_EQ(coupler_target(ctx, names[i], "test"), Target(Names{names[i] + "_lo", names[i] + "_hi"}));
    EXPECT_EQ(ctx.queried_keys(), (std::vector<std::string>{names[i] + ".biaslst.idle_bias", names[i] + ".qubits"}));
  }
}
