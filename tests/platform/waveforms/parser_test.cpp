// wave_eval: every printed form reads back equal; the grammar is closed and
// bounded; errors name the column.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "platform/waveforms/waveform.hpp"
#include "platform/waveforms/waveform_parser.hpp"
#include "support/expect.hpp"

namespace wf = platform::waveforms;
using base::Value;
using test_support::expect_error;

// Each wave's printed form is read back with wave_eval and must print the same, convert to the
// same Value and give the same sample at one time. The cases include shifts, numbers times waves,
// sums, differences, negation, a wave times a wave, drag with a None argument, clip, diff,
// mixing's first result, a negative shift, zero() and an empty stack.
TEST(WaveEval, EveryPrintReadsBackEqual) {
  // Used several times below, so sums and products that repeat one handle are read back too.
  const wf::Wave sq = wf::square(3e-06, 2e-09);
  const wf::Wave waves[] = {
      sq,
      Value(-0.05) * wf::coshPulse(4e-08, 2e-08, 1.0) >> Value(3e-08) >> Value(1.21e-06),
      (wf::step(5e-09) >> Value(1)) - Value(0.5) * (wf::step(5e-09) >> Value(2)),
      (wf::cosPulse(3e-08, 2e-08) >> Value(2.5e-08)) * wf::cos(2 * wf::pi * 1e6) << Value(1e-06),
      Value(2) * (sq + sq),
      -(sq * sq) / Value(3),
      -sq,
      wf::drag(4.5e9, 2e-08, 0.0, 0, Value(), 0.3, 1e-06),
      wf::clip(wf::step(0) * wf::sin(Value(3.0), Value(-1.5)), 0.0, 2.0),
      wf::diff(wf::gaussian(1e-08, 5e-09)),
      wf::mixing(wf::cosPulse(2e-08), 0.2, 1e6, 0.5).first,
      sq >> Value(-1e-06),
      wf::zero(),
      wf::stack(),
  };
  for (const auto& w : waves) {
    // The trace puts the printed text of the failing wave into any failure message.
    SCOPED_TRACE(w.repr());
    const wf::Wave back = wf::wave_eval(w.repr());
    EXPECT_EQ(back.repr(), w.repr());
    // Comparing the Values as well as the text catches a read-back that prints alike but builds a
    // different structure.
    EXPECT_EQ(back.to_value(), w.to_value());
    // One sample at an arbitrary time checks that the two evaluate the same, not just that they
    // print the same.
    EXPECT_EQ(back(1.234e-06), w(1.234e-06));
  }
}

// Hand-written texts, with keyword arguments, the name pi, arithmetic on numbers and spare spaces,
// must print like the wave built through the library. "2*3*square(1)" folds to 6. "square(1) >> 1
// + 2" shifts by 3, because + binds tighter than >>. "square(1)*-2" takes a unary minus after *.
TEST(WaveEval, ReadsTheLibrarysCalls) {
  struct Case {
    const char* text;
    wf::Wave expected;
  };
  const Case cases[] = {
      {"square(2e-06) >> 1e-06", wf::square(2e-06) >> Value(1e-06)},
      {"square(2e-06, edge=1e-08)", wf::square(2e-06, 1e-08)},
      {"coshPulse(width=4e-08, plateau=2e-08)", wf::coshPulse(4e-08, 2e-08)},
      {"0.2*(cosPulse(3e-08, plateau=2e-08) >> 2.5e-08)", Value(0.2) * (wf::cosPulse(3e-08, 2e-08) >> Value(2.5e-08))},
      {"cos(w=2*pi*1e6)", wf::cos(2 * wf::pi * 1e6)},
      {"2*3*square(1)", Value(6) * wf::square(1)},
      {"square(1) >> 1 + 2", wf::square(1) >> Value(3)},
      {"square(1)*-2", wf::square(1) * Value(-2)},
      {"  step( 0 )  ", wf::step(0)},
  };
  // The text is streamed on failure so that the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(wf::wave_eval(c.text).repr(), c.expected.repr()) << c.text;
}

// Two reads of the same text give distinct nodes. Changing one leaves the other alone: b still
// stops at 0.5, the end of a width-1 square centred on 0.
TEST(WaveEval, HandlesAreNeverShared) {
  const wf::Wave a = wf::wave_eval("square(1.0)");
  const wf::Wave b = wf::wave_eval("square(1.0)");
  EXPECT_NE(a.ptr(), b.ptr());
  // a is a const handle, but set_stop goes through it to the node it points to.
  a->set_stop(0.25);
  EXPECT_EQ(b->stop(), 0.5);
}

// Columns count from 1 and point at the offending token. For example, "square(2e-06) >>" is 16
// characters long, so its end is column 17. In "square(1, 2, 3)" the third argument is at column
// 14. Errors about argument types point at the start of the call, column 1.
TEST(WaveEval, ErrorsNameTheColumn) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"square(2e-06) >>", "wave_eval: unexpected end of expression at column 17"},
      {"foo(1)", "wave_eval: unknown function 'foo' at column 1"},
      {"square(1, edgee=2)", "wave_eval: square() got an unexpected keyword argument 'edgee' at column 11"},
      {std::string(10000, '(') + "square(1)" + std::string(10000, ')'),
       "wave_eval: expression nested deeper than 200 levels at column 201"},
      {"square(1, 2, 3)", "wave_eval: square() takes 2 arguments at most at column 14"},
      {"square()", "wave_eval: square() missing required argument 'width' at column 1"},
      {"square(1, edge=1, edge=2)", "wave_eval: square() got multiple values for argument 'edge' at column 19"},
      {"square(width=1, 2)", "wave_eval: positional argument follows keyword argument at column 17"},
      {"square(1) square(1)", "wave_eval: unexpected 's' at column 11"},
      {"1 + 2", "wave_eval: the expression is a number, not a waveform at column 1"},
      {"x", "wave_eval: unknown name 'x' at column 1"},
      {"__import__('os')", "wave_eval: unknown function '__import__' at column 1"},
      {"square(1)**2", "wave_eval: '**' is not supported at column 10"},
      {"clip(1, 0, 1)", "wave_eval: clip() argument 'w' must be a waveform, not int at column 1"},
      {"square(zero())", "wave_eval: square() argument 'width' must be a number, not Waveform at column 1"},
      {"square(1e)", "wave_eval: malformed number '1e' at column 8"},
      {"square(01)", "wave_eval: leading zeros in an integer are not allowed at column 8"},
      {"(square(1)", "wave_eval: expected ')', found the end at column 11"},
  };
  // expect_error checks both the exception type and its exact message.
  for (const auto& c : cases) expect_error<base::ValueError>([&] { wf::wave_eval(c.text); }, c.message);
  // Operators applied to a wave and a number are TypeErrors, not ValueErrors, and point at the
  // operator: '+' at column 11 here, '>>' at column 3 below.
  expect_error<base::TypeError>([] { wf::wave_eval("square(1) + 1"); },
                                "wave_eval: unsupported operand type(s) for +: 'Waveform' and 'int' at column 11");
  expect_error<base::TypeError>([] { wf::wave_eval("1 >> square(1)"); },
                                "wave_eval: unsupported operand type(s) for >>: 'int' and 'Waveform' at column 3");
  // Errors of the shapes keep their own kind and text.
  expect_error<base::ValueError>([] { wf::wave_eval("square(-1)"); }, "square() width must be >= 0, got -1");
  // A text one character over kMaxLength is refused with a message that has no column. A text of
  // spaces only carries no tokens that could give a different error.
  expect_error<base::ValueError>([] { wf::wave_eval(std::string(wf::kMaxLength + 1, ' ')); },
                                 "wave_eval: expression longer than 1048576 characters");
}

// Chains of operators as long as the length limit lets them be: each text
// evaluates (numbers fold, sums stay flat) or is a ValueError; none may
// exhaust the stack, in reading or in using what was read.
TEST(WaveEval, LongChainsEvaluateOrErr) {
  // Reserving the full size first keeps the 100,000-piece texts to a single allocation.
  const auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t k = 0; k < n; ++k) out += piece;
    return out;
  };
  // Only the prefix is checked, because the column differs from case to case; rfind at position 0
  // tests "starts with".
  const std::string deep = "wave_eval: expression nested deeper than 200 levels";
  struct Case {
    std::string name, text;
    bool evaluates;
  };
  std::vector<Case> cases;
  for (const std::size_t n : {10'000u, 100'000u}) {
    const std::string count = std::to_string(n);
    // Each shift, product, quotient or unary sign applied to a wave adds one level, so these
    // chains must exceed 200 levels and fail with the nesting error.
    cases.push_back({">> x" + count, "square(1)" + repeat(">>1", n), false});
    cases.push_back({"<< x" + count, "square(1)" + repeat("<<1", n), false});
    cases.push_back({"wave* x" + count, "square(1)" + repeat("*2", n), false});
    cases.push_back({"wave*wave x" + count, "zero()" + repeat("*zero()", n), false});
    cases.push_back({"/ x" + count, "square(1)" + repeat("/2", n), false});
    cases.push_back({"unary - x" + count, repeat("-", n) + "square(1)", false});
    cases.push_back({"unary -+ x" + count, repeat("-+", n) + "square(1)", false});
    // Numbers fold before they meet the wave, and sums stay flat, so these chains stay shallow and
    // must evaluate.
    cases.push_back({"number* x" + count, repeat("1*", n) + "square(1)", true});
    cases.push_back({"number/ x" + count, "1" + repeat("/1", n) + "*square(1)", true});
    cases.push_back({"unary - on a number x" + count, repeat("-", n) + "2*square(1)", true});
    cases.push_back({"shift by a chain x" + count, "square(1) >> 1" + repeat("*1", n), true});
    // The sums use n/10 terms, so even the longest text (100,000 characters) stays far below the
    // length limit.
    cases.push_back({"sum x" + count, "square(1)" + repeat("+square(1)", n / 10), true});
    cases.push_back({"difference x" + count, "square(1)" + repeat("-square(1)", n / 10), true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This guard makes sure that a failure below cannot be the length error instead.
    ASSERT_LE(c.text.size(), wf::kMaxLength);
    if (c.evaluates) {
      const wf::Wave w = wf::wave_eval(c.text);
      // Printing and sampling the result must not exhaust the stack either.
      EXPECT_FALSE(w.repr().empty());
      EXPECT_TRUE(std::isfinite(w(0.1)));
      continue;
    }
    // Any other exception type escapes and fails the test; a successful read is recorded as a
    // failure.
    try {
      wf::wave_eval(c.text);
      ADD_FAILURE() << "evaluated";
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(deep, 0), 0u) << e.what();
    }
  }
}

// Just under the limit, every level evaluates, samples and prints; one more
// is refused, in the text (parentheses) as in the waveform (operators).
TEST(WaveEval, TheNestingLimitIsExact) {
  const auto parens = [](std::size_t n) { return std::string(n, '(') + "square(1)" + std::string(n, ')'); };
  // kMaxDepth-1 parentheses plus the call make kMaxDepth levels, which is just enough. square(1)
  // is 1 at 0.
  EXPECT_EQ(wf::wave_eval(parens(wf::kMaxDepth - 1))(0.0), 1.0);  // the call is a level of its own
  // With kMaxDepth parentheses, the call itself, at column 201, is the level too many.
  expect_error<base::ValueError>([&] { wf::wave_eval(parens(wf::kMaxDepth)); },
                                 "wave_eval: expression nested deeper than 200 levels at column 201");
  std::string shifts = "square(1)";
  // The square plus kMaxDepth-1 shifts make exactly kMaxDepth levels.
  for (std::size_t k = 1; k < wf::kMaxDepth; ++k) shifts += ">>0";
  const wf::Wave w = wf::wave_eval(shifts);
  EXPECT_EQ(w(0.0), 1.0);
  // The printed form of the deepest allowed wave must also stay within the limit when it is read
  // back.
  EXPECT_EQ(wf::wave_eval(w.repr()).repr(), w.repr());
  // The extra shift is refused at its own column, shifts.size()+1, which is where its first '>'
  // falls.
  expect_error<base::ValueError>([&] { wf::wave_eval(shifts + ">>0"); },
                                 "wave_eval: expression nested deeper than 200 levels at column " +
                                     std::to_string(shifts.size() + 1));
}
