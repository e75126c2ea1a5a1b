/*
 * Checks the vuzave records against fixed expectations: Signal flag values, names and bit tests,
 * the JSON text of command lists, and DataMap's value form with its classical-bit keys. Each
 * record is built directly, turned into its printed or value form, and compared with literal text.
 * Errors are checked by exception type and exact message through expect_error.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "platform/vuzave/commands.hpp"
#include "platform/vuzave/data_map.hpp"
#include "platform/vuzave/signal.hpp"
#include "support/expect.hpp"

namespace vz = platform::vuzave;
using test_support::expect_error;
using vz::Signals;

TEST(Signal, MemberValues) {
  // Each composite is the OR of single bits: trace_avg 9 = trace 1 | _avg_trace 8, diag 100 =
  // state 4 | _count 32 | _diag 64, and each remote_ member adds _remote 256, as in
  // remote_population 388 = 256 + 132.
  const std::pair<const char*, std::int64_t> table[] = {
      {"trace", 1},          {"iq", 2},           {"state", 4},           {"_avg_trace", 8},
      {"_avg_iq", 16},       {"_count", 32},      {"_diag", 64},          {"_pop", 128},
      {"_remote", 256},      {"trace_avg", 9},    {"iq_avg", 18},         {"count", 36},
      {"diag", 100},         {"population", 132}, {"remote_trace_avg", 265},
      {"remote_iq_avg", 274}, {"remote_count", 292}, {"remote_population", 388},
  };
  // Both directions are checked, so from_name and the name printed for a value must agree on every
  // pair in the table.
  for (const auto& [name, value] : table) {
    EXPECT_EQ(vz::Signal::from_name(name).value(), value) << name;
    EXPECT_EQ(vz::Signal(value).name(), name);
  }
  // The 18 names are exactly the table's rows, so no named member exists beyond them.
  EXPECT_EQ(vz::Signal::names().size(), 18u);
}

TEST(Signal, HasAndContains) {
  const vz::Signal pop = Signals::population;
  EXPECT_TRUE(pop.has(Signals::state));
  EXPECT_FALSE(pop.has(Signals::iq));
  // contains needs every bit of its argument: remote_population 388 & remote_count 292 = 260 lacks
  // _count 32, while diag 100 & count 36 = 36 holds.
  EXPECT_TRUE(vz::Signal(Signals::remote_count.value()).contains(Signals::remote_count));
  EXPECT_FALSE(Signals::remote_population.contains(Signals::remote_count));
  EXPECT_TRUE(Signals::diag.contains(Signals::count));
  // A value with no member name prints its bits' names joined by '|', here iq 2 | _pop 128; zero
  // prints as the bare number.
  EXPECT_EQ((Signals::iq | Signals::_pop).name(), "iq|_pop");
  EXPECT_EQ(vz::Signal(0).name(), "0");
}

TEST(Signal, Errors) {
  // 512 is the next bit above _remote 256 and is rejected like a negative value; for an unknown
  // name the message lists the signals in table order.
  expect_error<base::ValueError>([] { vz::Signal(512); }, "512 is not a valid Signal");
  expect_error<base::ValueError>([] { vz::Signal(-1); }, "-1 is not a valid Signal");
  expect_error<base::ValueError>(
      [] { vz::Signal::from_name("S21"); },
      "unknown signal 'S21'; the signals are: trace, iq, state, _avg_trace, _avg_iq, _count, _diag, _pop, "
      "_remote, trace_avg, iq_avg, count, diag, population, remote_trace_avg, remote_iq_avg, remote_count, "
      "remote_population");
}

TEST(Commands, JsonDump) {
  base::Dict coef{{"start", 0.0}, {"stop", 1e-06}, {"wList", base::list({})}};
  // The four commands cover a string, an int and a dict as written values, and a READ that carries
  // no value.
  vz::CommandList list{vz::WRITE{"Q0.waveform.RF", "0.5*square(1e-08, 0)"}, vz::WRITE{"AD.CH1.Shot", 1024},
                       vz::WRITE{"AD.CH1.Coefficient", coef}, vz::READ{"AD.CH1.IQ"}};
  // One command per line with a two-space indent and no spaces inside a command; dict keys keep
  // their order, floats keep a fraction or exponent (0.0, 1e-06), and the text ends with a
  // newline, so an empty list gives "[]\n".
  EXPECT_EQ(vz::to_json(list),
            "[\n"
            "  [\"WRITE\",\"Q0.waveform.RF\",\"0.5*square(1e-08, 0)\"],\n"
            "  [\"WRITE\",\"AD.CH1.Shot\",1024],\n"
            "  [\"WRITE\",\"AD.CH1.Coefficient\",{\"start\":0.0,\"stop\":1e-06,\"wList\":[]}],\n"
            "  [\"READ\",\"AD.CH1.IQ\"]\n"
            "]\n");
  EXPECT_EQ(vz::to_json({}), "[]\n");
  // Values JSON cannot hold are written as text ("nan", "-inf"), and a complex number as a [real,
  // imaginary] pair.
  EXPECT_EQ(vz::value_to_json(base::tuple({std::nan(""), -INFINITY, std::complex<double>(1, -2)})),
            "[\"nan\",\"-inf\",[1.0,-2.0]]");
  EXPECT_EQ(vz::address_of(list[3]), "AD.CH1.IQ");
  // list[3] is the READ, whose value form is a two-element tuple.
  EXPECT_EQ(vz::to_value(list[3]).repr(), "('READ', 'AD.CH1.IQ')");
}

TEST(DataMap, ValueFormKeepsOrderAndRoundTrips) {
  vz::DataMap m;
  // 18 is iq_avg, iq 2 | _avg_iq 16.
  m.signal = 18;
  m.arch = "veyra";
  // All three entries hold this one params object; 'w': None shows that a null value survives the
  // round trip.
  auto params = std::make_shared<const base::Dict>(base::Dict{{"phi", 0.5}, {"w", nullptr}});
  m.set(0, {"READ.AD1", 0, 5e7, params, 1e-06, 9e-07, 3.05e-06});
  m.set(2, {"READ.AD2", 0, -5e7, params, 1e-06, 9e-07, 3.05e-06});
  // Bit 1 is set after bit 2, and the value form keeps that insertion order instead of sorting the
  // bits.
  m.set(1, {"READ.AD1", 1, 5e7, params, 1e-06, 9e-07, 3.05e-06});
  const base::Value v = m.to_value();
  EXPECT_EQ(v.repr(),
            "{'cbits': {0: ('READ.AD1', 0, 50000000.0, {'phi': 0.5, 'w': None}, 1e-06, 9e-07, 3.05e-06), "
            "2: ('READ.AD2', 0, -50000000.0, {'phi': 0.5, 'w': None}, 1e-06, 9e-07, 3.05e-06), "
            "1: ('READ.AD1', 1, 50000000.0, {'phi': 0.5, 'w': None}, 1e-06, 9e-07, 3.05e-06)}, "
            "'signal': 18, 'arch': 'veyra'}");
  // Converting back and forth must give an equal Value, so nothing in the entries is lost or
  // reordered.
  EXPECT_EQ(vz::DataMap::from_value(v).to_value(), v);
  ASSERT_NE(m.find(2), nullptr);
  EXPECT_EQ(m.find(2)->read_address, "READ.AD2");
  // find gives nullptr for a bit never set instead of throwing.
  EXPECT_EQ(m.find(5), nullptr);
}

TEST(DataMap, ClassicalBits) {
  EXPECT_EQ(vz::Cbit(vz::Cbit::Pair{"q", 1}).repr(), "('q', 1)");
  // Ints sort before strings and are compared as numbers, so 2 < 10 although "10" sorts before "2"
  // as text.
  EXPECT_TRUE(vz::cbit_less(5, "a"));
  EXPECT_TRUE(vz::cbit_less(2, 10));
  EXPECT_FALSE(vz::cbit_less("b", "a"));
  // A float is none of the three accepted kinds, so it is refused with a TypeError instead of
  // being truncated.
  expect_error<base::TypeError>([] { vz::Cbit::from_value(1.5); },
                                "classical bit must be an int, a str or a (register, index) pair, not float 1.5");
  // Two values stand where seven are needed; the message names the bit key 0.
  const base::Value bad = base::dict({{"cbits", base::dict({{0, base::tuple({"READ.A", 0})}})}});
  expect_error<base::ValueError>([&] { vz::DataMap::from_value(bad); },
                                 "data map entry of bit 0 must hold 7 values, not 2");
}
