// Parts made again with the same arguments share one node: a channel of
// many alike pulses keeps one envelope, and nothing of what the waveforms
// print or take changes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/waveforms/waveform.hpp"

namespace wf = platform::waveforms;
using base::Value;

TEST(SharedParts, AlikePartsShareTheirNodeAndOnlyThose) {
  const auto cosh = [] { return wf::coshPulse(Value(2e-08), Value(0.0), Value(1.0)); };
  const struct {
    const char* name;
    std::function<wf::Wave()> a, b;
    bool shared;
  } cases[] = {
      {"the same shape", cosh, cosh, true},
      {"an int for a real", cosh, [] { return wf::coshPulse(Value(2e-08), Value(0), Value(1.0)); }, false},
      {"another edge", [] { return wf::cosPulse(Value(2e-08)); }, [] { return wf::gaussian(Value(2e-08)); }, false},
      {"a square", [] { return wf::square(Value(1e-06)); }, [] { return wf::square(Value(1e-06)); }, true},
      {"a carrier", [] { return wf::cos(Value(1.0)); }, [] { return wf::cos(Value(1.0), Value(0)); }, true},
      {"a phase given", [] { return wf::cos(Value(1.0)); }, [] { return wf::cos(Value(1.0), Value(0.0)); }, false},
      {"sine and cosine", [] { return wf::cos(Value(1.0)); }, [] { return wf::sin(Value(1.0)); }, false},
      {"a scaled shape", [&] { return Value(0.3) * cosh(); }, [&] { return Value(0.3) * cosh(); }, true},
      {"another factor", [&] { return Value(0.3) * cosh(); },
       [&] { return Value(0.30000000000000004) * cosh(); }, false},
      {"a derivative", [&] { return wf::diff(cosh()); }, [&] { return wf::diff(cosh()); }, true},
      {"a negation", [&] { return -cosh(); }, [&] { return -cosh(); }, true},
      {"a DRAG pair's parts",
       [&] { return wf::mixing(Value(0.3) * cosh(), Value(1.0), Value(0), Value(1e-10)).second; },
       [&] { return wf::mixing(Value(0.3) * cosh(), Value(1.0), Value(0), Value(1e-10)).second; }, true},
      // What places a pulse is its own.
      {"a shift", [&] { return cosh() >> Value(1e-06); }, [&] { return cosh() >> Value(1e-06); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const wf::Wave a = c.a(), b = c.b();
    EXPECT_EQ(a->node() == b->node(), c.shared);
    EXPECT_EQ(a.repr() == b.repr(), c.shared || std::string(c.name) == "a shift") << a.repr() << " / " << b.repr();
    EXPECT_NE(a.ptr(), b.ptr());  // every call still gives a handle of its own
  }
}

TEST(SharedParts, APartNoLongerHeldIsNotKeptAndIsMadeAfresh) {
  std::weak_ptr<const void> gone;
  {
    const wf::Wave pulse = Value(0.3) * wf::gaussian(Value(3e-08), Value(1e-08));
    gone = pulse->node();
  }
  EXPECT_TRUE(gone.expired());
  const wf::Wave again = Value(0.3) * wf::gaussian(Value(3e-08), Value(1e-08));
  EXPECT_EQ(again.repr(), "0.3*gaussian(3e-08, 1e-08)");
  EXPECT_EQ(again(0.0), 0.3);
}

// Within a scope the first parts are made afresh, neither found nor entered
// (a circuit of a few pulses saves the look-ups); those after them share as
// before. A nested scope gives its own count, and the outer's rest counts
// again after it.
TEST(SharedParts, AScopesFirstPartsAreMadeAfreshAndThoseAfterThemShare) {
  // Two parts: the shape and its scaling.
  const auto pulse = [] { return Value(0.3) * wf::gaussian(Value(3e-08), Value(1e-08)); };
  const wf::Wave kept = pulse();
  const auto shared = [&](const wf::Wave& w) { return w->node() == kept->node(); };
  {
    const wf::FreshPartsScope fresh(2);
    {
      const wf::FreshPartsScope none(0);
      EXPECT_TRUE(shared(pulse()));
    }
    const wf::Wave first = pulse();
    EXPECT_FALSE(shared(first));
    EXPECT_EQ(first.repr(), kept.repr());
    EXPECT_EQ(first(0.0), kept(0.0));
    // The outer scope's two are spent, and the fresh ones were not entered.
    EXPECT_TRUE(shared(pulse()));
  }
  EXPECT_TRUE(shared(pulse()));
}
