// Errors of the gate library as a compilation reports them: the item, its
// form, the kind and the words.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/dotted.hpp"
#include "base/errors.hpp"
#include "harness.hpp"
#include "platform/vuzave/compile.hpp"
#include "support/expect.hpp"

namespace vz = platform::vuzave;
using base::Value;
using test_support::expect_error;

namespace {

void compile(const std::string& circuit, const std::string& gates = "{}") {
  vz::TreeConfig cfg(u3_test::chip(gates));
  vz::CompileOptions options;
  options.library = &korvendal::u3::lib();
  vz::compile(base::literal_eval(circuit), cfg, options);
}

// The same with the setting `key` of the chip set to `v`.
void compile_setting(const std::string& circuit, const std::string& gates, const std::string& key, const Value& v) {
  Value tree = u3_test::chip(gates);
  base::dotted::set(tree.as_dict(), key, v);
  vz::TreeConfig cfg(std::move(tree));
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

TEST(Errors, ATimeThatIsNegativeOrBeyondTheClockIsRefusedNamingItsParameter) {
  // A negative plateau would play no pulse at all, a negative buffer move
  // the qubit's time back, and a ring-up beyond the clock makes a count of
  // samples past the doubles: the gate refuses them instead. (A "Delay" may
  // move the time back: circuits use that to start a pulse early.)
  const std::string measure = "'Measure': {'Q0': {'params': {'amp': 0.1, 'duration': 1e-06, 'frequency': 5e9";
  const std::string why = "(what the gate plays or waits lasts it, on the instruments' clock of femtoseconds, which "
                          "ends near 9223 s)";
  const struct {
    const char* circuit;
    std::string gates;
    std::string message;
  } cases[] = {
      {"[(('R', 0, ('with', ('param:plateau', -1e-07))), 'Q0')]", "{}",
       "circuit[0] (('R', 0, ('with', ('param:plateau', -1e-07))), 'Q0'): gate 'R' on ('Q0',): param:plateau must be "
       "a time from 0 to 9000.0 seconds " + why + ", got -1e-07"},
      {"[('R', 'Q0')]", "{'R': {'Q0': {'params': {'width': -2e-08}}}}",
       "circuit[0] ('R', 'Q0'): gate 'R' on ('Q0',): gate.R.Q0.params.width must be a time from 0 to 9000.0 seconds " +
           why + ", got -2e-08"},
      {"[('R', 'Q0')]", "{'R': {'Q0': {'params': {'amp': 0, 'buffer': 1e999}}}}",
       "circuit[0] ('R', 'Q0'): gate 'R' on ('Q0',): gate.R.Q0.params.buffer must be a time from 0 to 9000.0 seconds " +
           why + ", got inf"},
      {"[(('Measure', 0), 'Q0')]", "{" + measure + ", 'ring_up_time': -5e-08}}}}",
       "circuit[0] (('Measure', 0), 'Q0'): gate 'Measure' on ('Q0',): gate.Measure.Q0.params.ring_up_time must be a "
       "time from 0 to 9000.0 seconds " + why + ", got -5e-08"},
      {"[(('Measure', 0), 'Q0')]", "{" + measure + ", 'ring_up_time': 9000.000000000002}}}}",
       "circuit[0] (('Measure', 0), 'Q0'): gate 'Measure' on ('Q0',): gate.Measure.Q0.params.ring_up_time must be a "
       "time from 0 to 9000.0 seconds " + why + ", got 9000.000000000002"},
      {"[(('Measure', 0), 'Q0')]", "{" + measure + ", 'buffer': -1e-07}}}}",
       "circuit[0] (('Measure', 0), 'Q0'): gate 'Measure' on ('Q0',): gate.Measure.Q0.params.buffer must be a time "
       "from 0 to 9000.0 seconds " + why + ", got -1e-07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.circuit);
    expect_error<base::ValueError>([&] { compile(c.circuit, c.gates); }, c.message);
  }
}

// Every setting of the drive and the readout that the gates compute with is
// refused where it is no number, naming the gate and the key the chip holds
// it under, as the tools name it: a text or a list (which failed in words
// that named no setting), None, and a bool (True played as 1.0). A number
// that is not finite is refused alike, and so is a time beyond the
// instruments' clock; a large finite amplitude compiles (the instruments
// bound what they play).
TEST(Errors, ASettingThatIsNoNumberIsRefusedNamingItsKey) {
  const std::string measure = "'amp': 0.1, 'duration': 1e-06, 'frequency': 5e9";
  const struct {
    const char* gate;
    const char* key;
    const char* range;
  } keys[] = {
      {"R", "amp", "a finite number"},           {"R", "alpha", "a finite number"},
      {"R", "beta", "a finite number"},          {"R", "delta", "a finite number"},
      {"R", "eps", "a finite number"},           {"R", "frequency", "a finite number"},
      {"R", "width", "a time"},                  {"R", "plateau", "a time"},
      {"R", "buffer", "a time"},                 {"Measure", "amp", "a finite number"},
      {"Measure", "ring_up_amp", "a finite number"}, {"Measure", "frequency", "a finite number"},
      {"Measure", "phi", "a finite number"},     {"Measure", "threshold", "a finite number"},
      {"Measure", "bias", "None or a finite number"}, {"Measure", "duration", "a time"},
      {"Measure", "ring_up_time", "a time"},     {"Measure", "rsing_edge_time", "a time"},
      {"Measure", "buffer", "a time"},           {"Measure", "space", "a time"},
      {"Measure", "edge_z", "a time"},
  };
  for (const auto& k : keys) {
    const bool drive = std::string(k.gate) == "R";
    // (A readout that biases its qubit needs the bias set before it.)
    const std::string circuit = drive ? "[('R', 'Q0')]" : "[(('setBias', 'Z', 0, 0), 'Q0'), (('Measure', 0), 'Q0')]";
    const std::string gates =
        drive ? "{'R': {'Q0': {'params': {}}}}" : "{'Measure': {'Q0': {'params': {" + measure + "}}}}";
    const std::string key = "gate." + std::string(k.gate) + ".Q0.params." + k.key;
    for (const Value& v : {Value("0.1"), Value(), base::list({}), Value(true), Value(std::nan("")), Value(INFINITY),
                           Value(1e300)}) {
      const std::string given = v.repr();
      SCOPED_TRACE(key + " " + given);
      const bool is_time = std::string(k.range) == "a time";
      // (A time of 1e300 s lies beyond the instruments' clock.)
      const bool passes = (given == "1e+300" && !is_time) || (v.is_none() && std::string(k.key) == "bias");
      if (passes) {
        EXPECT_NO_THROW(compile_setting(circuit, gates, key, v));
        continue;
      }
      const std::string text = (drive ? std::string("circuit[0] ('R', 'Q0')") : "circuit[1] (('Measure', 0), 'Q0')") +
                               ": gate '" + k.gate + "' on ('Q0',): " + key + " must be " +
                               (is_time ? std::string("a time from 0 to 9000.0 seconds (what the gate plays or "
                                                      "waits lasts it, on the instruments' clock of femtoseconds, "
                                                      "which ends near 9223 s)")
                                        : std::string(k.range) + " (the gate computes with it)") +
                               ", got " + given;
      if (v.is_number()) {
        expect_error<base::ValueError>([&] { compile_setting(circuit, gates, key, v); }, text);
      } else {
        expect_error<base::TypeError>([&] { compile_setting(circuit, gates, key, v); }, text);
      }
    }
  }
}

// A with clause's value is named by the clause's key, a calibrated one by
// the entry of its qubit.
TEST(Errors, ASettingIsNamedWhereItComesFrom) {
  expect_error<base::TypeError>(
      [] { compile("[(('R', 0, ('with', ('param:amp', True))), 'Q0')]"); },
      "circuit[0] (('R', 0, ('with', ('param:amp', True))), 'Q0'): gate 'R' on ('Q0',): param:amp must be a finite "
      "number (the gate computes with it), got True");
  expect_error<base::TypeError>(
      [] { compile("[('R', 'Q1')]", "{'R': {'Q1': {'params': {'amp': '0.5'}}}}"); },
      "circuit[0] ('R', 'Q1'): gate 'R' on ('Q1',): gate.R.Q1.params.amp must be a finite number (the gate computes "
      "with it), got '0.5'");
}

// A bias statement that a lab script writes itself (or a builder's keyword
// in place of the stored bias) plays the number it holds, and nothing else.
TEST(Errors, ABiasStatementThatHoldsNoNumberIsRefused) {
  expect_error<base::TypeError>([] { compile("[(('setBias', 'Z', '0.1', 0), 'Q0')]"); },
                                "circuit[0] (('setBias', 'Z', '0.1', 0), 'Q0'): setBias on ('Q0',): the bias must be "
                                "a finite number (the flux bias the channel holds), got '0.1'");
  expect_error<base::TypeError>([] { compile("[(('setBias', 'coupler.Z', True, 0), ('Q0', 'Q1'))]"); },
                                "circuit[0] (('setBias', 'coupler.Z', True, 0), ('Q0', 'Q1')): setBias on ('Q0', "
                                "'Q1'): the bias must be a finite number (the flux bias the channel holds), got True");
  EXPECT_NO_THROW(compile("[(('setBias', 'Z', 0.1, 0), 'Q0')]"));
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
