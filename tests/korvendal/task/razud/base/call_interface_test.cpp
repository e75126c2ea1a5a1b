#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "korvendal/task/razud/base/base.hpp"

namespace {

using base::Value;
using korvendal::razud_base::call_interface;

// A template whose calibrate answers a chosen value and remembers what it saw.
class FakeTemplate : public korvendal::templates::Template {
 public:
  FakeTemplate() : Template("fake", "fake") {}
  void on_load() override { declare("qubits"); }
  Value depends() const override { return Value(base::List{}); }
  Value calibrate() override {
    ++runs;
    seen = var("qubits");
    if (fail) throw base::RuntimeError("measurement failed");
    return answer;
  }
  Value analyze(const Value&) const override { return Value(); }
  Value build_circuit(const base::Dict&, const base::Context&) const override { return Value(); }

  Value answer = base::tuple({base::dict({{"iq_avg", 1}}), 17});
  Value seen;
  int runs = 0;
  bool fail = false;
};

TEST(CallInterface, WritesKeywordsRunsCalibrateAndReturnsTheRecordId) {
  FakeTemplate t;
  t.on_load();
  EXPECT_EQ(call_interface(t, {Value(1), Value(2)}, {{"qubits", base::list({"Q0"})}}), Value(17));
  EXPECT_EQ(t.seen, base::list({"Q0"}));
  // Kept after the call, and after a later call that does not name it.
  EXPECT_EQ(t.var("qubits"), base::list({"Q0"}));
  call_interface(t, {}, {{"plot", true}});
  EXPECT_EQ(t.var("qubits"), base::list({"Q0"}));
  // An unknown name becomes a variable that nothing reads.
  EXPECT_EQ(t.var("plot"), Value(true));
  // No keywords: calibrate runs with what the variables hold.
  call_interface(t);
  EXPECT_EQ(t.runs, 3);
}

TEST(CallInterface, ResultsThatAreNotTwoValuesAreErrorsAfterTheRun) {
  struct Case {
    Value answer;
    const char* message;
  } cases[] = {
      {base::tuple({1, 2, 3}), "too many values to unpack (expected 2)"},
      {base::tuple({1}), "not enough values to unpack (expected 2, got 1)"},
      {Value(), "cannot unpack non-iterable NoneType object"},
  };
  for (const auto& c : cases) {
    FakeTemplate t;
    t.answer = c.answer;
    try {
      call_interface(t, {}, {{"qubits", base::list({"Q1"})}});
      ADD_FAILURE() << c.answer.repr();
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(t.runs, 1);
    EXPECT_EQ(t.var("qubits"), base::list({"Q1"}));
  }
}

TEST(CallInterface, AnErrorOfCalibrateReachesTheCallerAndVariablesStayWritten) {
  FakeTemplate t;
  t.fail = true;
  EXPECT_THROW(call_interface(t, {}, {{"qubits", base::list({"Q2"})}}), base::RuntimeError);
  EXPECT_EQ(t.var("qubits"), base::list({"Q2"}));
}

TEST(CallInterface, TemplateVariablesFollowVar) {
  FakeTemplate t;
  t.input().set("stage", 5);
  EXPECT_EQ(t.VAR("stage", 1), Value(1));        // a truthy default wins
  EXPECT_EQ(t.VAR("stage", 0), Value(5));        // a falsy one never does
  EXPECT_EQ(t.VAR("missing", 0.0), Value());
  EXPECT_EQ(t.VAR("missing"), Value());
}

}  // namespace
