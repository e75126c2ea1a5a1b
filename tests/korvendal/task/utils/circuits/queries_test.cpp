/*
 * Checks the context queries. The four bias queries pass stored numbers through unchanged, refuse
 * values that are not finite numbers, read a missing bias as zero and let other context errors
 * through. The memoised element queries (all qubits, all couplers, layout, neighbours) are keyed
 * by context, so a second or copied context is asked anew, a failed call stores nothing and the
 * neighbour memo keeps 128 keys. Tests that read cache_info call cache_clear first so that the
 * counters start from zero.
 */
#include "korvendal/task/utils/circuits/queries.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "chips.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "support/expect.hpp"

using namespace korvendal::circuits;
using base::Value;
using test_support::expect_error;

namespace {

// Registered with fail_on so that a lookup raises an error other than a missing key, which the
// queries must pass on.
[[noreturn]] void connection_lost() { throw base::ConnectionError("measurement server went away"); }

}  // namespace

TEST(BiasQueries, UseStoredNumbersAsTheyAre) {
  auto ctx = circuits_test::small_chip();
  // A real, an int, a negative and a huge value each come back with the same repr, so the queries
  // neither convert nor clamp.
  for (const Value& stored : {Value(0.05), Value(0), Value(-3), Value(1e300)}) {
    for (const char* key : {"Q0.biaslst.idle_bias", "Q0.biaslst.read_bias", "Q0.biaslst.rest_bias",
                            "Q0.biaslst.iso_bias"})
      ctx->set(key, stored);
    EXPECT_EQ(query_idle_bias(*ctx, "Q0").repr(), stored.repr());
    EXPECT_EQ(query_read_bias(*ctx, "Q0").repr(), stored.repr());
    EXPECT_EQ(query_rest_bias(*ctx, "Q0").repr(), stored.repr());
    EXPECT_EQ(query_iso_bias(*ctx, "Q0").repr(), stored.repr());
  }
}

// A bias that is there but no number would play as 0.0 (True as 1.0): each
// query refuses it, naming the key.
TEST(BiasQueries, RefuseAStoredBiasThatIsNoFiniteNumber) {
  auto ctx = circuits_test::small_chip();
  const struct {
    const char* query;
    const char* key;
    const char* meaning;
    // ask wraps each query for C0, so one loop drives all four.
    Value (*ask)(const base::Context&);
  } queries[] = {
      {"query_idle_bias", "C0.biaslst.idle_bias", "holds through an experiment",
       [](const base::Context& c) { return query_idle_bias(c, "C0"); }},
      {"query_iso_bias", "C0.biaslst.iso_bias", "holds while an experiment leaves it out",
       [](const base::Context& c) { return query_iso_bias(c, "C0"); }},
      {"query_read_bias", "C0.biaslst.read_bias", "holds during a readout",
       [](const base::Context& c) { return query_read_bias(c, "C0"); }},
      {"query_rest_bias", "C0.biaslst.rest_bias", "holds after the readout",
       [](const base::Context& c) { return query_rest_bias(c, "C0"); }},
  };
  // The message is the same for every value; the error kind follows is_number, so NaN and -inf
  // give ValueError and the other values give TypeError.
  const Value odd[] = {Value("0.1"), Value(), base::list({}), Value(true), Value(false), Value(std::nan("")),
                       Value(-INFINITY)};
  for (const auto& q : queries) {
    for (const Value& v : odd) {
      SCOPED_TRACE(std::string(q.key) + " " + v.repr());
      ctx->set(q.key, v);
      const std::string text = std::string(q.query) + ": " + q.key + " must be a finite number (the flux bias that C0 " +
                               q.meaning + "), got " + v.repr();
      if (v.is_number()) {
        expect_error<base::ValueError>([&] { q.ask(*ctx); }, text);
      } else {
        expect_error<base::TypeError>([&] { q.ask(*ctx); }, text);
      }
    }
    // Resets the key to a valid number before the next query, so C0 is left with only sound
    // biases.
    ctx->set(q.key, Value(0.0));
  }
}

// A bias the tree does not hold plays as 0.
TEST(BiasQueries, AMissingBiasIsZero) {
  auto ctx = circuits_test::small_chip();
  // With the whole biaslst removed, iso bias reads as int 0 and the other three as 0.0. A null
  // context also gives 0 for iso bias.
  ctx->remove("Q0.biaslst");
  EXPECT_EQ(query_iso_bias(*ctx, "Q0").repr(), "0");
  EXPECT_EQ(query_iso_bias(nullptr, "Q0").repr(), "0");
  EXPECT_EQ(query_idle_bias(*ctx, "Q0").repr(), "0.0");
  EXPECT_EQ(query_read_bias(*ctx, "Q0").repr(), "0.0");
  EXPECT_EQ(query_rest_bias(*ctx, "Q0").repr(), "0.0");

  // Every other error of the context reaches the caller.
  for (const char* key : {"Q1.biaslst.iso_bias", "Q1.biaslst.idle_bias", "Q1.biaslst.read_bias"})
    ctx->fail_on(key, connection_lost);
  EXPECT_THROW(query_iso_bias(*ctx, "Q1"), base::ConnectionError);
  EXPECT_THROW(query_idle_bias(*ctx, "Q1"), base::ConnectionError);
  EXPECT_THROW(query_read_bias(*ctx, "Q1"), base::ConnectionError);
}

TEST(ElementMemo, AsksTheContextOncePerContext) {
  auto ctx = circuits_test::small_chip();
  // The first answer is memoised per context, so the later change to the stored list goes unseen
  // and the key is read once.
  const Shared first = query_all_qubits(*ctx);
  ctx->set("measure.all_qubits", base::list({"Q9"}));
  const Shared second = query_all_qubits(*ctx);
  EXPECT_EQ(first.get(), second.get());  // the same object, the change unseen
  EXPECT_EQ(second->repr(), "['Q0', 'Q1']");
  EXPECT_EQ(ctx->query_count("measure.all_qubits"), 1u);

  // A query on another context takes the single entry, so ctx is asked again and now sees Q9.
  auto other = circuits_test::small_chip();
  query_all_qubits(*other);
  EXPECT_EQ(query_all_qubits(*ctx)->repr(), "['Q9']");  // the one entry went to `other`
  EXPECT_EQ(ctx->query_count("measure.all_qubits"), 2u);
}

// The copy gets a new serial, so the memo treats it as a different context and queries it itself.
TEST(ElementMemo, ACopiedContextIsANewContext) {
  auto ctx = circuits_test::small_chip();
  query_all_couplers(*ctx);
  test_support::FixtureContext copy(*ctx);
  EXPECT_NE(copy.serial(), ctx->serial());
  query_all_couplers(copy);
  EXPECT_EQ(copy.query_count("measure.all_couplers"), 1u);
}

// After a failed query currsize stays 0, and once the failure is cleared the next call asks the
// context again (count 2). A layout that fails its coupler check also leaves the layout memo
// empty.
TEST(ElementMemo, AFailedCallStoresNothing) {
  auto ctx = circuits_test::small_chip();
  dovu::queries().cache_clear();
  ctx->fail_on("measure.all_qubits", connection_lost);
  EXPECT_THROW(query_all_qubits(*ctx), base::ConnectionError);
  EXPECT_EQ(dovu::queries().cache_info().all_qubits.currsize, 0u);
  ctx->clear_failures();
  EXPECT_EQ(query_all_qubits(*ctx)->repr(), "['Q0', 'Q1']");
  EXPECT_EQ(ctx->query_count("measure.all_qubits"), 2u);

  ctx->set("C0.qubits", Value());
  try {
    get_layout(*ctx);
    FAIL();
  } catch (const base::TypeError& e) {
    EXPECT_STREQ(e.what(), "complete_layout: coupler 'C0' must list its qubits as a sequence of names, got None");
  }
  EXPECT_EQ(dovu::queries().cache_info().layout.currsize, 0u);
}

// The repeated Q0 is listed once. Each qubit maps to its couplers and each coupler to its qubits,
// as tuples, and a second call returns the same frozen object.
TEST(Layout, IsBuiltFromTheElementListsAndFrozen) {
  auto ctx = circuits_test::small_chip();
  ctx->set("measure.all_qubits", base::list({"Q0", "Q1", "Q0"}));
  const Frozen layout = get_layout(*ctx);
  EXPECT_EQ(layout->repr(),
            "{'qubits': {'Q0': {'couplers': ('C0',)}, 'Q1': {'couplers': ('C0',)}}, "
            "'couplers': {'C0': {'qubits': ('Q0', 'Q1')}}, 'feedlines': {}}");
  EXPECT_EQ(get_layout(*ctx).get(), layout.get());
}

TEST(NeighbourMemo, KeepsTheMostRecent128Keys) {
  auto ctx = circuits_test::grid_chip();
  auto& q = dovu::queries();
  q.cache_clear();
  // 129 different keys for one context: 9 qubits x 15 distances (the first 129).
  int made = 0;
  // Distances 1 to 14 give 126 keys, and d = 15 with Q0, Q1 and Q2 brings the total to 129. The
  // last key is therefore (Q2, 15), and the first, (Q0, 1), is evicted.
  for (int d = 1; d <= 15 && made < 129; ++d)
    for (int i = 0; i < 9 && made < 129; ++i, ++made) query_neighbours(*ctx, circuits_test::qubit(i), d);
  auto info = q.cache_info();
  EXPECT_EQ(info.neighbours.misses, 129u);
  EXPECT_EQ(info.neighbours.currsize, 128u);
  EXPECT_EQ(info.layout.misses, 1u);

  // Every miss reuses the layout computed once, so all_qubits is read only once.
  query_neighbours(*ctx, "Q2", 15);  // the most recent key: still kept
  query_neighbours(*ctx, "Q0", 1);   // the first key: dropped, computed again
  info = q.cache_info();
  EXPECT_EQ(info.neighbours.hits, 1u);
  EXPECT_EQ(info.neighbours.misses, 130u);
  EXPECT_EQ(info.layout.misses, 1u);  // the layout still answers from its memo
  EXPECT_EQ(ctx->query_count("measure.all_qubits"), 1u);
}

TEST(NeighbourMemo, PassesTheDefaultsAndKeysByAllFiveValues) {
  auto ctx = circuits_test::grid_chip();
  // The defaults are distance 1 and kind qubit, and kind 'coupler' returns couplers. A true fifth
  // argument includes nearer elements, so Q0 at distance 2 gives Q1, Q2, Q3, Q4 and Q6 instead of
  // only Q2, Q4 and Q6.
  EXPECT_EQ(query_neighbours(*ctx, "Q4")->repr(), "('Q1', 'Q3', 'Q5', 'Q7')");
  EXPECT_EQ(query_neighbours(*ctx, "Q4", 1, "coupler")->repr(), "('C2', 'C3', 'C7', 'C10')");
  EXPECT_EQ(query_neighbours(*ctx, "Q0", 2, "qubit", true)->repr(), "('Q1', 'Q2', 'Q3', 'Q4', 'Q6')");
  EXPECT_EQ(query_neighbours(*ctx, "Q0", 2)->repr(), "('Q2', 'Q4', 'Q6')");
}

TEST(ElementMemo, CacheClearForgetsTheAnswers) {
  auto ctx = circuits_test::small_chip();
  // cache_clear drops the stored answer, so the second call reads measure.all_qubits again.
  dovu::query_all_qubits(*ctx);
  EXPECT_EQ(dovu::queries().cache_info().all_qubits.currsize, 1u);
  dovu::queries().cache_clear();
  dovu::query_all_qubits(*ctx);
  EXPECT_EQ(ctx->query_count("measure.all_qubits"), 2u);
}

TEST(ElementMemo, SeveralThreadsBuildingAtOnceGetTheirOwnContextsAnswers) {
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<test_support::FixtureContext>> contexts;
  for (int t = 0; t < kThreads; ++t) {
    contexts.push_back(circuits_test::small_chip());
    // Each of the eight contexts lists a different single qubit, so a wrong answer shows which
    // context's entry leaked.
    contexts.back()->set("measure.all_qubits", base::list({circuits_test::qubit(t)}));
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // 300 calls per thread all race on the shared memo, and each must return its own context's
      // qubit.
      for (int i = 0; i < 300; ++i)
        if (query_all_qubits(*contexts[t])->items().front().as_text() != circuits_test::qubit(t)) ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
