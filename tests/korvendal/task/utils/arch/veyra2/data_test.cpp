/*
 * Checks veyra2's decoding of raw digitiser arrays into per-register results. Each cbits entry
 * gives a bit's source as "READ.<AD channel>", sub-trigger, column and three further fields.
 * _sort_cbits slices each channel's array by its sub-trigger-by-column grid and stacks a
 * register's bits in index order. assembly_data adds the map's signal, the result naming and a
 * dump to standard output. CaptureOut catches that dump for the golden comparison, and load_data
 * runs once at static initialisation, before any test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "korvendal/task/utils/arch/veyra2/data.hpp"
#include "platform/vuzave/signal.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"

namespace v2 = korvendal::arch::veyra2;
namespace vz = platform::vuzave;
using test_support::expect_error;

namespace {

// Standard output captured, with the dump going there: a road installed by
// another test of this process sends it to the log instead.
class CaptureOut {
 public:
  // The previous output stream and dump sink are kept for the destructor, and a null sink makes
  // the dump go to standard output.
  CaptureOut() : stream_(std::make_shared<std::ostringstream>()) {
    saved_ = base::swap_out(stream_);
    sink_ = korvendal::arch::set_dump_sink(nullptr);
  }
  // Restores the sink and the stream in the reverse order of the constructor.
  ~CaptureOut() {
    korvendal::arch::set_dump_sink(std::move(sink_));
    base::swap_out(saved_);
  }
  std::string text() const { return stream_->str(); }

 private:
  std::shared_ptr<std::ostringstream> stream_;
  std::shared_ptr<std::ostream> saved_;
  std::function<void(const std::string&)> sink_;
};

base::Value bit(const char* reg, int i) { return base::tuple({reg, i}); }
// Builds the six-field entry the decoder unpacks; across tests only the channel, sub-trigger,
// column and params vary.
base::Value entry(const char* ad, int sub, int col, base::Dict params = {}) {
  return base::tuple({std::string("READ.") + ad, sub, col, 0.0, base::Value(std::move(params)), 1e-06});
}

struct Installed {
  Installed() { v2::load_data(); }
};
const Installed installed;

}  // namespace

TEST(Veyra2Data, SubTriggersSplitRowsAndColumnsSplitColumns) {
  korvendal::arch::DecodedData raw;
  // There are six rows over two sub-triggers, and row 2s+t is shot s, sub-trigger t. Bit 0 takes
  // rows 0, 2, 4 and bit 1 takes rows 1, 3, 5, so the (3, 2) register reads 0..5.
  raw.set("READ.A.IQ", base::Array::real({0, 1, 2, 3, 4, 5}, {6, 1}));  // N=3 shots, 2 sub-triggers
  // Here the columns split the bits. q's bits are listed 1 then 0, yet they come out as columns 0
  // and 1, ordered by bit index.
  raw.set("READ.B.IQ", base::Array::real({0, 1, 2, 3, 4, 5}, {3, 2}));  // N=3 shots, 2 columns
  const base::Dict cbits{{bit("result", 0), entry("A", 0, 0)}, {bit("result", 1), entry("A", 1, 0)},
                         {bit("q", 1), entry("B", 0, 1)}, {bit("q", 0), entry("B", 0, 0)}};
  const v2::RegisterData regs = v2::_sort_cbits(raw, cbits);
  ASSERT_EQ(regs.data.size(), 2u);
  EXPECT_EQ(regs.data[0].first, "result");
  EXPECT_EQ(regs.data[0].second.shape, (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(regs.data[0].second.reals(), (std::vector<double>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(regs.data[1].second.reals(), (std::vector<double>{0, 1, 2, 3, 4, 5}));
  // Leading axes are carried and reversed: (L=2, X=2, Y=1) with S=1, C=1.
  raw.set("READ.L.IQ", base::Array::real({0, 1, 2, 3}, {2, 2, 1}));
  const v2::RegisterData lead = v2::_sort_cbits(raw, {{bit("result", 0), entry("L", 0, 0)}});
  EXPECT_EQ(lead.data[0].second.shape, (std::vector<std::size_t>{2, 2, 1}));
  // The input at (l, x) holds 2l + x. The output puts the shot axis first, so out(x, l) reads 0,
  // 2, 1, 3.
  EXPECT_EQ(lead.data[0].second.reals(), (std::vector<double>{0, 2, 1, 3}));
}

// Two sub-triggers and three columns: each shot's six values lie sub-trigger
// by sub-trigger, the columns within; bits numbered column-major here.
TEST(Veyra2Data, EveryBitOfASubTriggerByColumnGrid) {
  korvendal::arch::DecodedData raw;
  std::vector<double> values(12);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  raw.set("READ.A.IQ", base::Array::real(values, {4, 3}));  // 2 shots of 2 x 3
  base::Dict cbits;
  // Bit j reads sub-trigger j % 2 and column j / 2. For example, bit 3 is sub-trigger 1, column 1,
  // which in shot 0 is row 1 and holds 1·3 + 1 = 4.
  for (int j = 0; j < 6; ++j) cbits.set(bit("result", j), entry("A", j % 2, j / 2));
  const v2::RegisterData regs = v2::_sort_cbits(raw, cbits);
  ASSERT_EQ(regs.data.size(), 1u);
  EXPECT_EQ(regs.data[0].second.shape, (std::vector<std::size_t>{2, 6}));
  std::vector<double> expected;
  for (int shot = 0; shot < 2; ++shot)
    for (int j = 0; j < 6; ++j) expected.push_back(shot * 6 + (j % 2) * 3 + j / 2);
  EXPECT_EQ(regs.data[0].second.reals(), expected);
}

TEST(Veyra2Data, TracesPerSubTrigger) {
  korvendal::arch::DecodedData raw;
  raw.set("READ.A.TraceIQ", base::Array::real({1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2}));  // (shots, S, samples)
  // Both bits read sub-trigger 1, which is 3, 4 in shot 0 and 7, 8 in shot 1. The result is
  // ordered sample, shot, bit, and the column leaves a trace unchanged, so each value appears
  // twice.
  const v2::RegisterData regs = v2::_sort_cbits(
      raw, {{bit("result", 0), entry("A", 1, 0)}, {bit("result", 1), entry("A", 1, 1)}});
  EXPECT_EQ(regs.data[0].second.shape, (std::vector<std::size_t>{2, 2, 2}));
  EXPECT_EQ(regs.data[0].second.reals(), (std::vector<double>{3, 3, 7, 7, 4, 4, 8, 8}));
}

TEST(Veyra2Data, AssemblyNamesEntriesByRegister) {
  base::Dict raw{{"READ", base::dict({{"A.IQ", base::tuple({base::Array::real({1, -1, 1, -1}, {4, 1}),
                                                            base::Array::real({0, 0, 0, 0}, {4, 1})})}})},
                 {"_ts_", 5}};
  const base::Value map = base::dict({{"signal", vz::Signals::iq_avg.value()},
                                      {"arch", "veyra2"},
                                      {"cbits", base::dict({{bit("result", 0), entry("A", 0, 0)}})}});
  CaptureOut out;
  vz::Result r = v2::assembly_data(raw, map);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.at("iq_avg").as_array().complexes(), (std::vector<std::complex<double>>{{0, 0}}));
  const base::Value qmap = base::dict({{"signal", vz::Signals::iq_avg.value()},
                                       {"cbits", base::dict({{bit("q", 0), entry("A", 0, 0)}})}});
  r = v2::assembly_data(raw, qmap);
  // A register other than "result" has its name put in front of the signal's key.
  EXPECT_TRUE(r.contains(base::Value("q_iq_avg")));
  test_support::expect_golden("korvendal/task/utils/arch/veyra2/golden/dump.txt", out.text());
}

TEST(Veyra2Data, EmptyMapReturnsRawDataSilently) {
  CaptureOut out;
  const base::Dict raw{{"x", 1}};
  // A None or empty map returns the raw data unchanged and prints nothing. A map with a signal but
  // no cbits returns nothing and prints the signal.
  EXPECT_EQ(base::Value(v2::assembly_data(raw, base::Value())), base::Value(raw));
  EXPECT_EQ(base::Value(v2::assembly_data(raw, base::dict({}))), base::Value(raw));
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(v2::assembly_data(raw, base::dict({{"signal", 2}})).empty());
  EXPECT_NE(out.text().find("Signal: 2\n"), std::string::npos);
}

TEST(Veyra2Data, Errors) {
  base::Dict raw{{"READ.A.IQ", base::Array::real({1, 2, 3}, {3, 1})},
                 {"READ.B.IQ", base::tuple({base::Array::real({1}, {1, 1}), base::Array::real({1, 2}, {1, 2})})}};
  // Sets `cbits`, and `signal` unless it is None, then decodes with standard output suppressed.
  const auto run = [&](base::Value cbits, base::Value signal = 4) {
    base::Dict m{{"cbits", std::move(cbits)}};
    if (!signal.is_none()) m.set("signal", signal);
    base::SuppressStdout quiet;
    v2::assembly_data(raw, base::Value(m));
  };
  expect_error<base::ValueError>(
      [&] { run(base::dict({{bit("result", 0), entry("A", 1, 0)}, {bit("result", 1), entry("A", 0, 1)}})); },
      "cannot regroup READ.A.IQ: tail shape (3, 1) is not a whole number of shots of [2, 2]");
  expect_error<base::ValueError>([&] { run(base::dict({{bit("result", 0), entry("B", 0, 0)}})); },
                                 "('error on ad', " + base::Value(raw.at("READ.B.IQ").str()).repr() + ")");
  expect_error<base::KeyError>([&] { run(base::dict({{bit("result", 0), entry("X", 0, 0)}})); }, "'READ.X.TraceIQ'");
  expect_error<base::ValueError>(
      [&] { run(base::dict({{bit("q", 0), entry("A", 0, 0)}, {bit("q", 2), entry("A", 0, 0)}})); },
      "register 'q' has no bit 1: its bits cannot be stacked");
  expect_error<base::ValueError>(
      [&] {
        // This entry has seven fields, one more than the decoder unpacks.
        run(base::dict({{bit("result", 0), base::tuple({"READ.A", 0, 0, 0.0, base::dict({}), 0.0, 1.0})}}));
      },
      "too many values to unpack (expected 6)");
  // Without "signal" in the map, decoding fails with a KeyError.
  expect_error<base::KeyError>([&] { run(base::dict({{bit("result", 0), entry("A", 0, 0)}}), base::Value()); },
                               "'signal'");
}
