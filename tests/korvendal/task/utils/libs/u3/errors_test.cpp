// Errors of the gate library as a compilation reports them: the item, its
// form, the kind and the words.
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "harness.hpp"
#include "platform/vuzave/compile.hpp"
#include "support/expect.hpp"

namespace vz = platform::vuzave;
using test_support::expect_error;

namespace {

void compile(const std::string& circuit, const std::string& gates = "{}") {
  vz::TreeConfig cfg(u3_test::chip(gates));
  vz::CompileOptions options;
  options.library = &korvendal::u3::lib();
  vz::compile(base::literal_eval(circuit), cfg, options);
}

}  // namespace

TEST(Errors, ExactTexts) {
  expect_error<base::ValueError>([] { compile("[(('R', 0), ('Q0', 'Q1'))]"); },
                                 "circuit[0] (('R', 0), ('Q0', 'Q1')): R acts on exactly one qubit, not ('Q0', 'Q1')");
  expect_error<base::KeyError>(
      [] { compile("[(('Measure', 0), 'Q0')]", "{'Measure': {'Q0': {'params': {'duration': 1e-06}}}}"); },
      "circuit[0] (('Measure', 0), 'Q0'): gate 'Measure' on ('Q0',) has no parameter 'amp'");
  expect_error<base::TypeError>([] { compile("[('Delay', 'Q0')]"); },
                                "circuit[0] ('Delay', 'Q0'): Delay() missing 1 required positional argument: 'time'");
  expect_error<base::ValueError>([] { compile("[('Barrier', ())]"); },
                                 "circuit[0] ('Barrier', ()): Barrier needs at least one element, not ()");
  expect_error<base::ValueError>(
      [] { compile("[('Cnot', ('Q0', 'Q1', 'Q2'))]"); },
      "circuit[0] ('Cnot', ('Q0', 'Q1', 'Q2')): Cnot acts on a pair of qubits (control, target), not ('Q0', 'Q1', 'Q2')");
  expect_error<base::ZeroDivisionError>(
      [] { compile("[('R', 'Q0')]", "{'R': {'Q0': {'params': {'alpha': 0, 'shape': 'gaussian'}}}}"); },
      "circuit[0] ('R', 'Q0'): gate 'R' on ('Q0',) divides by 'alpha', which is 0");
  expect_error<base::ZeroDivisionError>(
      [] { compile("[('R', 'Q0')]", "{'R': {'Q0': {'params': {'alpha': 0.0, 'beta': 0.1}}}}"); },
      "circuit[0] ('R', 'Q0'): gate 'R' on ('Q0',) divides by 'alpha', which is 0.0");
  expect_error<base::KeyError>([] { compile("[('Foo', 'Q0')]"); }, "circuit[0] ('Foo', 'Q0'): unknown gate 'Foo'");
  expect_error<base::TypeError>([] { compile("[(('R', 0, 1), 'Q0')]"); },
                                "circuit[0] (('R', 0, 1), 'Q0'): R() takes from 0 to 1 positional arguments but 2 "
                                "were given");
  expect_error<base::ValueError>([] { compile("[(('Pulse', 'Z', 'square(2e-06) >>'), 'Q0')]"); },
                                 "circuit[0] (('Pulse', 'Z', 'square(2e-06) >>'), 'Q0'): wave_eval: unexpected end "
                                 "of expression at column 17");
  expect_error<base::KeyError>([] { compile("[(('Measure', 0), 'Q0')]", "{'Measure': {'Q0': {'params': {'amp': 0.1, "
                                             "'duration': 1e-06, 'frequency': 5e9, 'bias': 0.2}}}}"); },
                               "circuit[0] (('Measure', 0), 'Q0'): ('Z', 'Q0')");
}

TEST(Errors, ATimeThatIsNegativeOrNotFiniteIsRefusedNamingItsParameter) {
  // A negative plateau would play no pulse at all, a negative buffer move
  // the qubit's time back: the gate refuses them instead. (A "Delay" may
  // move the time back: circuits use that to start a pulse early.)
  const std::string measure = "'Measure': {'Q0': {'params': {'amp': 0.1, 'duration': 1e-06, 'frequency': 5e9";
  const struct {
    const char* circuit;
    std::string gates;
    const char* message;
  } cases[] = {
      {"[(('R', 0, ('with', ('param:plateau', -1e-07))), 'Q0')]", "{}",
       "circuit[0] (('R', 0, ('with', ('param:plateau', -1e-07))), 'Q0'): gate 'R' on ('Q0',): 'plateau' must be a "
       "time of at least 0 seconds, got -1e-07"},
      {"[('R', 'Q0')]", "{'R': {'Q0': {'params': {'width': -2e-08}}}}",
       "circuit[0] ('R', 'Q0'): gate 'R' on ('Q0',): 'width' must be a time of at least 0 seconds, got -2e-08"},
      {"[('R', 'Q0')]", "{'R': {'Q0': {'params': {'amp': 0, 'buffer': 1e999}}}}",
       "circuit[0] ('R', 'Q0'): gate 'R' on ('Q0',): 'buffer' must be a time of at least 0 seconds, got inf"},
      {"[(('Measure', 0), 'Q0')]", "{" + measure + ", 'ring_up_time': -5e-08}}}}",
       "circuit[0] (('Measure', 0), 'Q0'): gate 'Measure' on ('Q0',): 'ring_up_time' must be a time of at least 0 "
       "seconds, got -5e-08"},
      {"[(('Measure', 0), 'Q0')]", "{" + measure + ", 'buffer': -1e-07}}}}",
       "circuit[0] (('Measure', 0), 'Q0'): gate 'Measure' on ('Q0',): 'buffer' must be a time of at least 0 "
       "seconds, got -1e-07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.circuit);
    expect_error<base::ValueError>([&] { compile(c.circuit, c.gates); }, c.message);
  }
}

TEST(Errors, ABareRCompilesWithItsDefaultAngle) {
  vz::TreeConfig cfg(u3_test::chip("{'R': {'Q0': {'params': {'amp': 0.25}}}}"));
  vz::CompileOptions options;
  options.library = &korvendal::u3::lib();
  const auto expanded = vz::expand(base::literal_eval("[('R', 'Q0'), (('R',), 'Q0')]"), cfg, options);
  ASSERT_EQ(expanded.size(), 2u);
  EXPECT_EQ(base::repr(expanded[0].statement), "(('R', 0.0), 'Q0')");
  EXPECT_EQ(base::repr(expanded[1].statement), "(('R', 0.0), 'Q0')");
}

TEST(Errors, NoPartialCodeReachesTheCaller) {
  vz::TreeConfig cfg(u3_test::chip());
  vz::CompileOptions options;
  options.library = &korvendal::u3::lib();
  bool returned = false;
  try {
    (void)vz::compile(base::literal_eval("[(('Delay', 1e-06), 'Q0'), ('Foo', 'Q0')]"), cfg, options);
    returned = true;
  } catch (const base::KeyError&) {
  }
  EXPECT_FALSE(returned);
}
